#!/usr/bin/env python3
"""Drives the transaction plug-in through plughost, one process per case, and checks what
plughost prints and what the plug-in traces (debug print on standard error) against each
case's patterns, in order. Transaction ids carry the time: each must lie within the run.
"""
import argparse
import re
import subprocess
import sys
import time

START = "1.3.18.0.2.12.5"
END = "1.3.18.0.2.12.6"
BOTH = [START, END]
TRACE = ["--trace", "0x4000000", "--debug", "0xc8130000"]


def hexed(text):
    return text.encode().hex()


# name, plughost options, init arguments, patterns that must appear in order.
CASES = [
    dict(name="start_then_second_start", options=TRACE + ["--connection", "conn:4", "--extop",
                                                          START, "--extop", START],
         args=BOTH,
         expect=[r"extop 1\.3\.18\.0\.2\.12\.5 rc=0 oid=1\.3\.18\.0\.2\.12\.5 value=(?P<id>[0-9a-f]+)",
                 r"connection transaction=(?P<text>\d+)conn4 active=1 error=0",
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=53 oid= value=\n",
                 r"connection transaction=\d+conn4 active=1 error=53",
                 r"Multiple StartTransactions issued before EndTransaction is done!",
                 r"A transaction is already active on this connection\."]),
    dict(name="end_echoes_with_commit_0_and_1",
         options=["--extop", START, "--extop", END + "=00" + hexed("42abc7"),
                  "--extop", START, "--extop", END + "=01" + hexed("1x")],
         args=BOTH,
         expect=[r"extop 1\.3\.18\.0\.2\.12\.5 rc=0",
                 r"extop 1\.3\.18\.0\.2\.12\.6 rc=0 oid=1\.3\.18\.0\.2\.12\.6 value=" + hexed("42abc7"),
                 # the end cleared the connection's transaction: a new start succeeds
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=0 oid=1\.3\.18\.0\.2\.12\.5",
                 r"extop 1\.3\.18\.0\.2\.12\.6 rc=0 oid=1\.3\.18\.0\.2\.12\.6 value=" + hexed("1x")]),
    dict(name="end_with_one_byte_answers_empty_id", options=["--extop", END + "=01"], args=BOTH,
         expect=[r"extop 1\.3\.18\.0\.2\.12\.6 rc=0 oid=1\.3\.18\.0\.2\.12\.6 value=\n"]),
    dict(name="end_empty_or_missing_value", options=TRACE + ["--extop", END + "=", "--extop", END],
         args=BOTH,
         expect=[r"extop 1\.3\.18\.0\.2\.12\.6 rc=2 oid= value=\n",
                 r"extop 1\.3\.18\.0\.2\.12\.6 rc=2 oid= value=\n",
                 r"EndTransaction: parseResultValue failed!"]),
    dict(name="other_oid_not_handled", options=["--extop", "1.2.3.4"], args=BOTH,
         expect=[r"extop 1\.2\.3\.4 not handled"]),
    dict(name="same_oid_twice_passes", options=["--extop", START], args=[START, START],
         expect=[r"init rc=0", r"extop 1\.3\.18\.0\.2\.12\.5 rc=0"]),
    dict(name="oid_any_case", options=[], args=[START, END.upper()], expect=[r"init rc=0"]),
    dict(name="three_arguments", options=TRACE, args=BOTH + [START],
         expect=[r"tranExtOpInit requires 2 OIDs, 1\.3\.18\.0\.2\.12\.5 and 1\.3\.18\.0\.2\.12\.6",
                 r"init failed"]),
    dict(name="invalid_oid", options=TRACE, args=[START, "1.2.3"],
         expect=[r"tranExtOpInit has invalid OID 1\.2\.3, only", r"init failed"]),
    dict(name="txnsys_refusal", options=TRACE + ["--max-transactions", "1", "--connection", "c:1",
                                                 "--extop", START],
         args=BOTH, expect=[r"extop 1\.3\.18\.0\.2\.12\.5 rc=0"]),
    dict(name="txnsys_refusal_sends_text",
         options=TRACE + ["--max-transactions", "0", "--extop", START, "--extop", START],
         args=BOTH,
         expect=[r"The maximum number of open transactions \(0\) has been reached\.",
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=51 sent oid= value=\n(?!connection)",
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=51 sent"]),
    # injected faults reach each step's code
    dict(name="fail_get_argv", options=TRACE + ["--fail-get", "6"], args=BOTH,
         expect=[r"tranExtOpInit couldn't get init args", r"init failed"]),
    dict(name="fail_get_count", options=TRACE + ["--fail-get", "7"], args=BOTH,
         expect=[r"tranExtOpInit couldn't get init args", r"init failed"]),
    dict(name="fail_set_oidlist", options=TRACE + ["--fail-set", "301"], args=BOTH,
         expect=[r"failed at slapi_pblock_set: SLAPI_PLUGIN_EXT_OP_OIDLIST", r"init failed"]),
    dict(name="fail_set_function", options=TRACE + ["--fail-set", "300"], args=BOTH,
         expect=[r"failed at slapi_pblock_set: SLAPI_PLUGIN_EXT_OP_FN", r"init failed"]),
    dict(name="fail_get_request_oid", options=["--fail-get", "160", "--extop", START], args=BOTH,
         expect=[r"extop 1\.3\.18\.0\.2\.12\.5 rc=1 "]),
    dict(name="fail_get_value", options=TRACE + ["--fail-get", "161", "--extop", START,
                                                 "--extop", END + "=01"], args=BOTH,
         expect=[r"StartTransaction: slapi_pblock_get failed!",
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=1 ",
                 r"EndTransaction: slapi_pblock_get failed!",
                 r"extop 1\.3\.18\.0\.2\.12\.6 rc=1 "]),
    dict(name="fail_get_connection", options=["--fail-get", "131", "--extop", START], args=BOTH,
         expect=[r"extop 1\.3\.18\.0\.2\.12\.5 rc=1 "]),
    dict(name="fail_get_operation", options=["--fail-get", "132", "--extop", START], args=BOTH,
         expect=[r"extop 1\.3\.18\.0\.2\.12\.5 rc=1 oid= value=\nconnection transaction=-?"
                 r"|extop 1\.3\.18\.0\.2\.12\.5 rc=1 oid= value=\n"]),
    dict(name="fail_set_response_oid",
         options=TRACE + ["--fail-set", "162", "--extop", START, "--extop", START], args=BOTH,
         expect=[r"StartTransaction: slapi_pblock_set failed!",
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=1 oid= value=\n",
                 # the failed start left no transaction behind: the next fails the same way
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=1 oid= value=\n"]),
    dict(name="fail_set_response_value",
         options=["--fail-set", "163", "--extop", END + "=01" + hexed("7")], args=BOTH,
         expect=[r"extop 1\.3\.18\.0\.2\.12\.6 rc=1 oid= value=\n"]),
    # the host's own two allocations come first; each later one is a step of the plug-in
    dict(name="allocation_faults_start",
         options=TRACE + ["--fail-alloc", "2", "--extop", START, "--fail-alloc", "3",
                          "--extop", START, "--fail-alloc", "4", "--extop", START,
                          "--fail-alloc", "5", "--extop", START, "--fail-alloc", "-1",
                          "--extop", START], args=BOTH,
         expect=[r"StartTransaction: slapi_ch_strdup failed!",
                 r"StartTransaction: get_tranid failed!",
                 r"calloc failed!", r"StartTransaction: createResultValue failed!",
                 r"calloc failed!", r"StartTransaction: createResultValue failed!",
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=90 oid= value=\n" * 4 +
                 r"extop 1\.3\.18\.0\.2\.12\.5 rc=0 "]),
    dict(name="allocation_faults_end",
         options=TRACE + ["--fail-alloc", "2", "--extop", END + "=0161", "--fail-alloc", "3",
                          "--extop", END + "=0161", "--fail-alloc", "4", "--extop", END + "=0161"],
         args=BOTH,
         expect=[r"EndTransaction: parseResultValue failed!", r"EndTransaction: slapi_ch_strdup failed!",
                 r"EndTransaction: createResultValue failed!",
                 r"extop 1\.3\.18\.0\.2\.12\.6 rc=90 oid= value=\n" * 3]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--plughost", required=True)
    parser.add_argument("--home", required=True)
    args = parser.parse_args()
    failures = 0
    for case in CASES:
        before = int(time.time())
        done = subprocess.run([args.plughost] + case["options"] +
                              ["extendedop", "txnplug.dll", "tranExtOpInit"] + case["args"],
                              env={"LDAPHOME": args.home, "PATH": "/usr/bin:/bin"},
                              capture_output=True, text=True, timeout=60)
        after = int(time.time())
        shown = done.stdout + done.stderr
        # Patterns match in order within each stream: plughost's lines or the traces.
        positions, problem = {"out": 0, "err": 0}, None
        for pattern in case["expect"]:
            found = None
            for stream, text in (("out", done.stdout), ("err", done.stderr)):
                found = re.compile(pattern).search(text, positions[stream])
                if found is not None:
                    positions[stream] = found.end()
                    break
            if found is None:
                problem = f"missing /{pattern}/"
                break
            if "text" in found.groupdict():
                stamp = int(found.group("text"))
                if not before <= stamp <= after:
                    problem = f"id time {stamp} not within {before}..{after}"
                    break
        if problem is None and "Sanitizer" in shown:
            problem = "sanitizer report"
        if problem:
            failures += 1
            print(f"FAIL {case['name']}: {problem}\n{shown}")
        else:
            print(f"ok   {case['name']}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
