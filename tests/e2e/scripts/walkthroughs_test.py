#!/usr/bin/env python3
"""The README as a new user follows it: the build installed into a fresh home (cmake
--install, as scripts/demo does), the home brought up by scripts/ldahome.py --installed,
the demo's printed ldapsearch command, then every walkthrough of scripts/walkthroughs,
which the README quotes, twice in that home. A README step that no longer works, or
that cannot be run again, fails here."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def run(argv, **kwargs):
    print("$ " + " ".join(argv), flush=True)
    return subprocess.run(argv, text=True, timeout=600, **kwargs)


def readme_blocks(readme, heading="Walkthroughs"):
    """The command blocks of one of the README's sections, as a shell gets them."""
    text = open(readme).read()
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    blocks, current = [], []
    for line in section.split("\n") + ["end"]:
        if line.startswith("    ") or (current and line == ""):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current).strip("\n"))
            current = []
    return blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--scripts", required=True)
    args = parser.parse_args()
    # The script runs what the README shows, word for word.
    script = open(os.path.join(args.scripts, "walkthroughs")).read()
    readme = os.path.join(os.path.dirname(args.scripts), "README.md")
    # The walkthroughs, and the daily tasks that are commands.
    blocks = readme_blocks(readme) + readme_blocks(readme, "Daily tasks")
    differing = [b for b in blocks if "\n" + b + "\n" not in script]
    if len(blocks) != 9 or differing:
        print(f"the README's {len(blocks)} walkthroughs differ from scripts/walkthroughs:")
        print("\n\n".join(differing))
        return 1
    for program in ("/usr/sbin/slapd", "/usr/sbin/apache2", "/usr/bin/sqlite3"):
        if not os.access(program, os.X_OK):
            print(f"skipped: no {program}")
            return 0
    root = tempfile.mkdtemp(prefix="lda-walkthroughs-")
    os.chmod(root, 0o755)  # the web server's user reaches the home below it
    home = os.path.join(root, "home")
    ldahome = os.path.join(args.scripts, "ldahome.py")
    try:
        installed = run(["cmake", "--install", args.build, "--prefix", home],
                        capture_output=True)
        if installed.returncode != 0:
            print(installed.stdout[-2000:] + installed.stderr[-2000:])
            return 1
        up = run([sys.executable, ldahome, "up", "--installed", "--home", home, "--stage",
                  home, "--tools", args.tools], capture_output=True)
        if up.returncode != 0:
            print(up.stderr[-3000:])
            return 1
        slapd_url = up.stdout.split()[1]
        search = run(["ldapsearch", "-x", "-H", slapd_url, "-b", "o=example", "-s", "base"],
                     capture_output=True)
        if search.returncode != 0 or "dn: o=example" not in search.stdout:
            print("the demo's ldapsearch command fails: " + search.stdout + search.stderr)
            return 1
        # Twice on one home, as a user goes through them again: each walkthrough writes
        # only in a scratch folder of its own or under names of its own run (the script
        # checks that the code-page walkthrough leaves its input file as it was).
        for round in ("first", "second"):
            walked = run([os.path.join(args.scripts, "walkthroughs"), home])
            if walked.returncode != 0:
                print(f"the {round} run of the walkthroughs failed")
                return walked.returncode
        return 0
    finally:
        run([sys.executable, ldahome, "down", "--home", home], capture_output=True)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
