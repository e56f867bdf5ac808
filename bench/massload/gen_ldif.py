#!/usr/bin/env python3
"""Writes deterministic LDIF input for the bulk loader's benchmarks.

Shapes (every one seeded, so the same arguments give the same bytes):
  flat    o=example, one ou=unitK per 10,000 persons, inetOrgPerson uid=userI
  deep    the same persons in an ou tree of fan-out 10, ten persons per leaf ou, so that
          the persons stand six levels below the suffix
  groups  flat, plus one groupOfNames per 100 persons and member-group links five levels deep
  acl     flat, plus aclEntry/aclPropagate on every ou and entryOwner/ownerPropagate on 1%
  long    flat with descriptions of 300-4,000 bytes of multibyte text, one entry in 1,000
          over 24,004 bytes, and a 2-8 KB base64 jpegPhoto on 1%
  people  every person under ou=people, with ten attributes (employeeNumber added)
  peopletree  the persons of people in the six-level tree of deep, and one groupOfNames of
          50 persons picked at random after every 19 persons (5% of the entries)

Usage: gen_ldif.py --shape flat --entries 100000 --output flat.ldif [--seed N]
"""
import argparse
import base64
import os
import random
import sys

SUFFIX = "o=example"
PER_UNIT = 10_000
LETTERS = "abcdefghijklmnopqrstuvwxyz"
# Multibyte text for long values: 2-, 3- and 4-byte UTF-8 characters.
WIDE = "äöüßéèçñ€日本語中文한국어" + "\U0001F600"


def letters(rng, low, high):
    return "".join(rng.choice(LETTERS) for _ in range(rng.randint(low, high)))


def ldif_value(attr, value):
    """An attribute line, in base64 when the value is not safe LDIF text."""
    raw = value.encode("utf-8") if isinstance(value, str) else value
    safe = raw and all(0x01 <= b <= 0x7F and b not in (0x0A, 0x0D) for b in raw) \
        and raw[0] not in b" :<" and raw[-1:] != b" "
    if safe:
        return f"{attr}: {raw.decode('ascii')}\n"
    return f"{attr}:: {base64.b64encode(raw).decode('ascii')}\n"


def top(out):
    out.write(f"dn: {SUFFIX}\nobjectclass: top\nobjectclass: organization\no: example\n\n")


def ou_entry(out, dn, name, extra=""):
    out.write(f"dn: {dn}\nobjectclass: top\nobjectclass: organizationalUnit\nou: {name}\n{extra}\n")


def person(out, rng, index, parent, description=None, extra=""):
    given, sn = letters(rng, 3, 9).capitalize(), letters(rng, 4, 12).capitalize()
    dn = f"uid=user{index},{parent}"
    desc = description if description is not None else letters(rng, 10, 60)
    out.write(f"dn: {dn}\nobjectclass: top\nobjectclass: person\n"
              f"objectclass: organizationalPerson\nobjectclass: inetOrgPerson\n"
              f"uid: user{index}\ncn: {given} {sn}\nsn: {sn}\ngivenName: {given}\n"
              f"mail: user{index}@example.com\ntelephoneNumber: +1 555 {index % 10_000_000:07d}\n"
              f"userPassword: secret{rng.randint(0, 999_999)}\n")
    out.write(ldif_value("description", desc))
    out.write(extra + "\n")
    return dn


def unit_dn(index):
    return f"ou=unit{index // PER_UNIT},{SUFFIX}"


def flat(out, rng, count, unit_extra=lambda dn: "", person_extra=lambda i, rng: "",
         description=lambda rng, i: None):
    top(out)
    for i in range(count):
        if i % PER_UNIT == 0:
            dn = unit_dn(i)
            ou_entry(out, dn, f"unit{i // PER_UNIT}", unit_extra(dn))
        person(out, rng, i, unit_dn(i), description(rng, i), person_extra(i, rng))


def leaf_dn(index):
    """The leaf ou of person index in a tree of fan-out 10, five ou levels below the suffix."""
    n, dn = index // 10, SUFFIX
    path = []
    for _ in range(5):
        path.append(n % 10)
        n //= 10
    for depth, branch in enumerate(reversed(path)):
        dn = f"ou=b{branch}d{depth},{dn}"
    return dn


def tree_parent(out, made, index):
    """The leaf ou of person index, after writing the ous above it that are not written yet."""
    parent = leaf_dn(index)
    dn = SUFFIX
    for part in reversed(parent[:-len(SUFFIX) - 1].split(",")):
        dn = f"{part},{dn}"
        if dn not in made:
            made.add(dn)
            ou_entry(out, dn, part[3:])
    return parent


def deep(out, rng, count):
    top(out)
    made = set()
    for i in range(count):
        person(out, rng, i, tree_parent(out, made, i))


def groups(out, rng, count):
    flat(out, rng, count)
    out.write(f"dn: ou=groups,{SUFFIX}\nobjectclass: top\nobjectclass: organizationalUnit\n"
              f"ou: groups\n\n")
    group_count = max(1, count // 100)
    for g in range(group_count):
        out.write(f"dn: cn=group{g},ou=groups,{SUFFIX}\nobjectclass: top\n"
                  f"objectclass: groupOfNames\ncn: group{g}\n")
        for i in range(g * 100, min(count, g * 100 + 100)):
            out.write(f"member: uid=user{i},{unit_dn(i)}\n")
        # Group g names group g+1 as a member group, in chains of five levels.
        if g % 5 != 4 and g + 1 < group_count:
            out.write(f"zorvex-memberGroup: cn=group{g + 1},ou=groups,{SUFFIX}\n")
        out.write("\n")


def acl(out, rng, count):
    def unit_extra(dn):
        return (f"aclEntry: access-id:cn=admin,{SUFFIX}:normal:rwsc\n"
                f"aclPropagate: TRUE\n")

    def person_extra(i, rng):
        if rng.random() >= 0.01:
            return ""
        return f"entryOwner: access-id:cn=admin,{SUFFIX}\nownerPropagate: TRUE\n"

    flat(out, rng, count, unit_extra=unit_extra, person_extra=person_extra)


def long_values(out, rng, count):
    def description(rng, i):
        size = 24_100 if i % 1000 == 999 else rng.randint(300, 4000)
        text = []
        length = 0
        while length < size:
            ch = rng.choice(WIDE) if rng.random() < 0.3 else rng.choice(LETTERS)
            text.append(ch)
            length += len(ch.encode("utf-8"))
        return "".join(text)

    def person_extra(i, rng):
        if rng.random() >= 0.01:
            return ""
        photo = bytes(rng.getrandbits(8) for _ in range(rng.randint(2048, 8192)))
        return ldif_value("jpegPhoto", photo)

    flat(out, rng, count, person_extra=person_extra, description=description)


def people(out, rng, count):
    top(out)
    parent = f"ou=people,{SUFFIX}"
    ou_entry(out, parent, "people")
    for i in range(count):
        person(out, rng, i, parent, extra=f"employeeNumber: {i}\n")


def people_tree(out, rng, count):
    top(out)
    made = set()
    groups = 0
    for i in range(count):
        parent = tree_parent(out, made, i)
        person(out, rng, i, parent, extra=f"employeeNumber: {i}\n")
        if i % 19 == 18:
            out.write(f"dn: cn=group{groups},{parent}\nobjectclass: top\n"
                      f"objectclass: groupOfNames\ncn: group{groups}\n")
            for m in sorted(rng.sample(range(count), min(50, count))):
                out.write(f"member: uid=user{m},{leaf_dn(m)}\n")
            out.write("\n")
            groups += 1


SHAPES = {"flat": flat, "deep": deep, "groups": groups, "acl": acl, "long": long_values,
          "people": people, "peopletree": people_tree}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shape", choices=sorted(SHAPES), required=True)
    parser.add_argument("--entries", type=int, required=True, help="number of persons")
    parser.add_argument("--output", required=True)
    parser.add_argument("--seed", type=int, default=19)
    args = parser.parse_args(argv)
    if args.entries < 1:
        parser.error("--entries must be at least 1")
    rng = random.Random(args.seed)
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n", buffering=1 << 20) as out:
        out.write("version: 1\n\n")
        SHAPES[args.shape](out, rng, args.entries)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
