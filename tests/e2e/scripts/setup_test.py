#!/usr/bin/env python3
"""scripts/setup with stand-ins for apt-get, dpkg-query, systemctl and sudo: it installs
what is missing, stops through the service manager only a service whose package it has
just installed, signals no process by name, and writes nothing outside this test's
directory."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FAILURES = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def stand_in(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as out:
        out.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--setup", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="lda-setup-")
    log = os.path.join(work, "calls.log")
    policy = os.path.join(work, "policy-rc.d")
    decoy = None
    try:
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        # slapd and the KDC are missing; everything else (apache2 among them) is there.
        dpkg_query = stand_in(bin_dir, "dpkg-query", f"""
for p; do :; done
case "$p" in
  slapd|krb5-kdc) exit 1 ;;
esac
printf 'install ok installed'
""")
        apt_get = stand_in(bin_dir, "apt-get", f"""
echo "apt-get $*" >> {log}
test -x {policy} && echo "guard in place" >> {log}
exit 0
""")
        # Every service looks active: setup must still leave apache2 alone.
        systemctl = stand_in(bin_dir, "systemctl", f"""
echo "systemctl $*" >> {log}
exit 0
""")
        sudo = stand_in(bin_dir, "sudo", f'echo "sudo $*" >> {log}\nexec "$@"\n')

        # A process named slapd that this test started: the machine's own server.
        decoy_program = os.path.join(work, "slapd")
        shutil.copy("/bin/sleep", decoy_program)
        decoy = subprocess.Popen([decoy_program, "300"])

        env = dict(os.environ, LDA_SETUP_APT_GET=apt_get, LDA_SETUP_DPKG_QUERY=dpkg_query,
                   LDA_SETUP_SYSTEMCTL=systemctl, LDA_SETUP_SUDO=sudo,
                   LDA_SETUP_POLICY_RC_D=policy)
        real_policy_before = os.path.exists("/usr/sbin/policy-rc.d")
        result = subprocess.run(["bash", args.setup], env=env, capture_output=True, text=True,
                                timeout=60)
        print(result.stdout + result.stderr)
        expect(result.returncode == 0, "setup succeeds")
        time.sleep(0.2)
        expect(decoy.poll() is None, "the machine's own slapd keeps running")
        calls = open(log).read() if os.path.exists(log) else ""
        expect("apt-get install -y -qq --no-install-recommends slapd krb5-kdc" in calls,
               "only the missing packages are installed")
        expect("guard in place" in calls, "the services' guard is in place while installing")
        expect("systemctl stop slapd" in calls and "systemctl stop krb5-kdc" in calls,
               "a service of a package installed now is stopped through systemctl")
        expect("stop apache2" not in calls and "stop krb5-admin-server" not in calls,
               "a service of a package that was there before is left alone")
        expect(not os.path.exists(policy), "the guard setup made is gone again")
        expect(os.path.exists("/usr/sbin/policy-rc.d") == real_policy_before,
               "the machine's own guard path is untouched")
        if os.geteuid() != 0:
            expect("sudo " in calls, "as a user, the changes go through sudo")

        # With nothing missing, a rerun installs and stops nothing.
        os.remove(log)
        stand_in(bin_dir, "dpkg-query", "printf 'install ok installed'\n")
        result = subprocess.run(["bash", args.setup], env=env, capture_output=True, text=True,
                                timeout=60)
        expect(result.returncode == 0 and "all packages present" in result.stdout,
               "a rerun with everything present says so")
        expect(not os.path.exists(log), "and calls nothing")
        expect(decoy.poll() is None, "the machine's own slapd is still running")
    finally:
        if decoy is not None:
            decoy.send_signal(signal.SIGTERM)
            decoy.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(FAILURES)} failures" if FAILURES else "all checks passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
