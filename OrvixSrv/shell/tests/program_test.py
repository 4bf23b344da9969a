#!/usr/bin/python3
"""Runs the server program as users run it: the help text, command-line errors and a start beside a server
that holds the working directory. Each case runs in a fresh temporary working directory.

Cases that need the host's start-up steps are skipped (exit status 77 for CTest) while the host answers them
with NOT_IMPLEMENTED; every other failure fails the run."""

import fcntl
import os
import subprocess
import sys
import tempfile
import time

PROGRAM = os.path.abspath(sys.argv[1])
# "parse": the cases that end before the host starts; "host": those that need its start-up steps.
GROUP = sys.argv[2] if len(sys.argv) > 2 else "all"
EXAMPLES = [
    "OrvixSrv --serviceAddInstance=MyProject --endpoint=http://127.0.0.1:2010 --endpoint=https://0.0.0.0:2020 "
    "--initializeAdminPassword=PASSWORD",
    "OrvixSrv --serviceRun",
    "OrvixSrv --endpoint=http://127.0.0.1:2010 --endpoint=https://0.0.0.0:2020",
    'OrvixSrv --setConfig=ALLOWED_ORIGINS=["https://proxy\\\\.example\\\\.com:3090"]',
    "OrvixSrv --config=ALLOWED_ORIGINS",
]

failures = []
skipped = []


class Skip(Exception):
    pass


def run(args, cwd, timeout=60):
    started = time.monotonic()
    done = subprocess.run([PROGRAM] + args, cwd=cwd, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode(), done.stderr.decode(), time.monotonic() - started


def expect(condition, text):
    if not condition:
        raise AssertionError(text)


def needs_host(code, out, err):
    if code == 5 and "HMI_E_NOT_IMPLEMENTED" in out + err:
        raise Skip("the host's start-up steps are not joined yet")


def case_help(cwd):
    code, out, err, _ = run(["--help"], cwd)
    expect(code == 0, f"exit {code}, stderr {err!r}")
    expect(out.startswith("Usage:\n"), f"stdout {out[:80]!r}")
    expect(out.endswith("\nExamples:\n" + "".join(line + "\n" for line in EXAMPLES)), f"stdout ends {out[-400:]!r}")
    expect("--storageName" not in out, "a hidden option is shown")
    expect(not os.path.exists(os.path.join(cwd, "OrvixSrv.lock")), "--help took the working-directory lock")


def case_unknown_option(cwd):
    code, out, err, _ = run(["--bogus"], cwd)
    expect(code == 9, f"exit {code}")
    expect("unrecognised option '--bogus'" in err, f"stderr {err!r}")


def case_value_in_next_word(cwd):
    code, out, err, _ = run(["--storageName", "foo"], cwd)
    expect(code == 9, f"exit {code}")
    expect("the argument for option '--storageName' is invalid" in err, f"stderr {err!r}")


def case_require_auth_out_of_range(cwd):
    code, out, err, _ = run(["--requireAuth=3"], cwd)
    needs_host(code, out, err)
    expect(code == 9, f"exit {code}, stdout {out!r}, stderr {err!r}")
    expect("Invalid command line parameter requireAuth:\n3\nExpected a valid enum value" in err, f"stderr {err!r}")


def case_held_working_directory(cwd):
    path = os.path.join(cwd, "OrvixSrv.lock")
    with open(path, "a+") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        code, out, err, elapsed = run(["--silent"], cwd, timeout=60)
        needs_host(code, out, err)
        expect(code == 18, f"exit {code}, stdout {out!r}, stderr {err!r}")
        expect(out.startswith("[EE OrvixSrv] A server is already running in working directory " + cwd),
               f"stdout {out!r}")
        # 120 tries 100 ms apart.
        expect(11.0 <= elapsed < 30.0, f"gave up after {elapsed:.1f} s")
        expect(os.path.exists(path), "the holder's lock file was deleted")


def main():
    groups = {
        "parse": [case_help, case_unknown_option, case_value_in_next_word],
        "host": [case_require_auth_out_of_range, case_held_working_directory],
    }
    cases = groups[GROUP] if GROUP in groups else groups["parse"] + groups["host"]
    for case in cases:
        with tempfile.TemporaryDirectory(prefix="orvix_program_") as cwd:
            cwd = os.path.realpath(cwd)
            try:
                case(cwd)
                print(f"ok      {case.__name__}")
            except Skip as reason:
                skipped.append(case.__name__)
                print(f"skipped {case.__name__}: {reason}")
            except Exception as error:  # noqa: BLE001 - every failure is reported and counted
                failures.append(case.__name__)
                print(f"FAILED  {case.__name__}: {error}")
    if failures:
        return 1
    return 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
