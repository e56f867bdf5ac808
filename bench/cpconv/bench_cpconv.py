#!/usr/bin/env python3
"""Times fromutf8 and toutf8 against iconv(1) on the same 100 MB files and prints the
ratio tool/iconv for each (below 1.0: the tool is faster). Each program converts the file
to /dev/null; the runs alternate (ABAB) and the median of the per-run ratios counts. The
outputs are compared once, so a fast wrong answer cannot pass. The files and the locales
(built with localedef) live in a temporary directory, removed afterwards.

    bench/cpconv/bench_cpconv.py --bin build/home/bin [--size-mb 100] [--runs 5] [--short]
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LOCALES = [("en_US.ISO-8859-1", "en_US", "ISO-8859-1"), ("ja_JP.EUC-JP", "ja_JP", "EUC-JP")]

WESTERN = ["M\u00fcller", "Jos\u00e9", "Fran\u00e7ois", "Smith", "\u00c6r\u00f8sk\u00f8bing",
           "na\u00efve", "r\u00e9sum\u00e9", "Garc\u00eda", "Br\u00fcckner", "Olsen"]
JAPANESE = ["\u5c71\u7530", "\u592a\u90ce", "\u9234\u6728", "\u82b1\u5b50", "\u6771\u4eac",
            "Tanaka", "Sato", "\u55b6\u696d\u90e8", "\u958b\u767a", "Kobayashi"]


def ldif(names, size, seed):
    """LDIF-like text: mostly ASCII attribute lines with a few non-ASCII names."""
    rng = random.Random(seed)
    parts, total, n = [], 0, 0
    while total < size:
        given, family = rng.choice(names), rng.choice(names)
        entry = (f"dn: cn={given} {family} {n},ou=people,dc=example,dc=com\n"
                 f"objectClass: top\nobjectClass: inetOrgPerson\n"
                 f"cn: {given} {family}\nsn: {family}\n"
                 f"mail: user{n}@example.com\ntelephoneNumber: +49 89 {n:08d}\n"
                 f"description: {' '.join(rng.choice(names) for _ in range(6))}\n\n")
        data = entry.encode("utf-8")
        parts.append(data)
        total += len(data)
        n += 1
    return b"".join(parts)


def dense(size):
    """Prose where nearly every word has an accent: the worst case for the ASCII path."""
    line = ("\u00e0 l'\u00e9t\u00e9 d\u00e9j\u00e0 na\u00efve f\u00eate \u00fcber "
            "\u00c6r\u00f8 \u00e7a \u00f1and\u00fa \u00e9l\u00e8ve\n").encode("utf-8")
    return line * (size // len(line) + 1)


def run_once(argv, env):
    with open(os.devnull, "wb") as sink:
        start = time.perf_counter()
        subprocess.run(argv, stdout=sink, env=env, check=True)
        return time.perf_counter() - start


def paired_times(first, second, runs, env):
    """Each program's times over runs, taken in turns (ABAB) so that both see the same load."""
    times = ([], [])
    for _ in range(runs):
        times[0].append(run_once(first, env))
        times[1].append(run_once(second, env))
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="directory holding fromutf8 and toutf8")
    parser.add_argument("--size-mb", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--short", action="store_true", help="10 MB files")
    args = parser.parse_args()
    if args.short:
        args.size_mb = 10
    args.work = tempfile.mkdtemp(prefix="bench-cpconv-")
    try:
        measure(args)
    finally:
        shutil.rmtree(args.work, ignore_errors=True)


def measure(args):
    os.makedirs(os.path.join(args.work, "locales"), exist_ok=True)
    for name, source, code_set in LOCALES:
        target = os.path.join(args.work, "locales", name)
        if not os.path.isdir(target):
            subprocess.run(["localedef", "-i", source, "-f", code_set, target], check=True)
    size = args.size_mb * 1024 * 1024

    corpora = [("ldif", "en_US.ISO-8859-1", "ISO-8859-1", lambda: ldif(WESTERN, size, 1)),
               ("dense", "en_US.ISO-8859-1", "ISO-8859-1", lambda: dense(size)),
               ("ldif", "ja_JP.EUC-JP", "EUC-JP", lambda: ldif(JAPANESE, size, 2))]

    print(f"{'corpus':<7} {'code set':<11} {'direction':<9} {'tool s':>8} {'iconv s':>8} "
          f"{'ratio':>6}")
    worst = 0.0
    for corpus, locale, code_set, make in corpora:
        utf8_path = os.path.join(args.work, f"{corpus}-{code_set}.utf8")
        local_path = os.path.join(args.work, f"{corpus}-{code_set}.local")
        if not os.path.exists(utf8_path) or os.path.getsize(utf8_path) < size:
            with open(utf8_path, "wb") as f:
                f.write(make())
        with open(local_path, "wb") as f:
            subprocess.run(["iconv", "-f", "UTF-8", "-t", code_set, utf8_path], stdout=f,
                           check=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
        env.update(LOCPATH=os.path.join(args.work, "locales"), LC_ALL=locale)

        for tool, source, target, path in (("fromutf8", "UTF-8", code_set, utf8_path),
                                           ("toutf8", code_set, "UTF-8", local_path)):
            tool_argv = [os.path.join(args.bin, tool), path]
            iconv_argv = ["iconv", "-f", source, "-t", target, path]
            ours = subprocess.run(tool_argv, capture_output=True, env=env, check=True).stdout
            theirs = subprocess.run(iconv_argv, capture_output=True, check=True).stdout
            if ours != theirs:
                sys.exit(f"{tool} output differs from iconv(1) on {path}")
            tool_times, iconv_times = paired_times(tool_argv, iconv_argv, args.runs, env)
            ratios = [a / b for a, b in zip(tool_times, iconv_times)]
            ratio = statistics.median(ratios)
            worst = max(worst, ratio)
            print(f"{corpus:<7} {code_set:<11} {tool:<9} {statistics.median(tool_times):8.3f} "
                  f"{statistics.median(iconv_times):8.3f} {ratio:6.2f}")
            print(f"RESULT|{tool}, {corpus} {code_set}|iconv(1)|{ratio:.3f}|{min(ratios):.3f}|"
                  f"{max(ratios):.3f}|1")
    print(f"worst ratio {worst:.2f} (goal: at most 1.00)")


if __name__ == "__main__":
    main()
