#!/usr/bin/python3
"""Runs the C client against pyx_runtime_sim with the sample plant on 127.0.0.1, then without a router and with
a router address that is not a loopback one, and ends the simulator by its pid."""

import os
import signal
import subprocess
import sys
import time

CLIENT, SIMULATOR, SAMPLE = sys.argv[1:4]


def start_simulator():
    process = subprocess.Popen([SIMULATOR, "--description", SAMPLE, "--listen", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    listening = process.stdout.readline().split()
    control = process.stdout.readline().split()
    if len(listening) != 2 or listening[0] != "listening" or control[0] != "control":
        process.kill()
        raise AssertionError("simulator said %r %r, stderr %r" % (listening, control, process.stderr.read()))
    return process, listening[1]


def run_client(arguments, router):
    environment = dict(os.environ)
    environment.pop("ZTPYX_ROUTER", None)
    if router is not None:
        environment["ZTPYX_ROUTER"] = router
    done = subprocess.run([CLIENT] + arguments, env=environment, capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout


def main():
    simulator, address = start_simulator()
    try:
        code, out = run_client([], address)
        print(out, end="")
        assert code == 0, "client failed:\n" + out
        for line in ("state 851 5", "state 801 6", "device PLC-A 3.1.4024", "memory 16 bytes", "MAIN.nCounter 7",
                     "sum read 20 bytes", "routes 2"):
            assert line in out.splitlines(), "missing %r" % line
        code, out = run_client(["no-router"], None)
        assert code == 0, "a port opened without a router: " + out
        port = address.rsplit(":", 1)[1]
        code, out = run_client(["no-router"], "localhost:" + port)
        assert code == 0, "a port opened on a router that is no loopback address: " + out
    finally:
        simulator.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 30
        while simulator.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if simulator.poll() is None:
            simulator.kill()
            raise AssertionError("the simulator did not end on SIGTERM")
    assert simulator.returncode == 0, "simulator ended with %d" % simulator.returncode
    code, out = run_client(["no-router"], address)
    assert code == 0, "a port opened after the router ended: " + out
    print("ok")


main()
