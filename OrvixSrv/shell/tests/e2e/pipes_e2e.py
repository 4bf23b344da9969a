#!/usr/bin/python3
"""The server's pipes to the tray from the outside: the real program with a runtime directory of the test,
read and commanded over raw sockets and through the pipes' own client (the pipe tool).

    pipes_e2e.py --program PATH --project DIR --pipe-tool PATH CASE
"""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_commands_e2e as commands  # noqa: E402
import server_e2e as e2e  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

# How long the process may take to end after a stop it took.
EXIT_SECONDS = 60
STATE_PIPE = "OrvixSrvPipe"
TRAY_PIPE = "OrvixTrayPipe"


def state_socket(runtime, pid):
    return os.path.join(runtime, STATE_PIPE + str(pid))


def read_state(runtime, pid):
    """The state object the server serves on its state socket, once the socket is there."""
    path = state_socket(runtime, pid)
    e2e.wait_until(lambda: os.path.exists(path), "the server made no state socket " + path, e2e.START_SECONDS)
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as client:
        client.settimeout(e2e.PATIENCE_SECONDS)
        client.connect(path)
        text = client.recv(131070)
    return json.loads(text)


def send_command(runtime, pid, text):
    """Plays the tray: makes the server's command socket, waits for the server to take the text and reads its
    answer."""
    path = os.path.join(runtime, TRAY_PIPE + str(pid))
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as listener:
        listener.bind(path)
        try:
            listener.listen(1)
            listener.settimeout(e2e.PATIENCE_SECONDS)
            client, _ = listener.accept()
            with client:
                client.settimeout(e2e.PATIENCE_SECONDS)
                client.send(text)
                answer = client.recv(256)
        finally:
            os.unlink(path)
    require(answer == b"Success", "the server answered %r to %r" % (answer, text))


def ended_within(process, seconds):
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failure("the server did not end within %d s" % seconds)


def case_state_and_commands(server, runtime, pipe_tool):
    """The running server serves its state as JSON on a 0600 socket in a 0700 runtime directory it made; of the
    texts on its command socket "shutdown", "Shutdown " and "Restart\\n" change nothing, "Shutdown" ends it with
    exit code 0, and its sockets and their locks go with it."""
    server.start()
    pid = server.process.pid
    # Listening comes after the state socket and before the start is over.
    states = []
    e2e.wait_until(lambda: states.append(read_state(runtime, pid)) or states[-1].get("state") == 1,
                   "the server did not come to run: %r" % states[-1:], e2e.START_SECONDS)
    state = states[-1]
    require(state.get("state") == 1, "the state was %r" % state)
    require(server.url().rstrip("/") in state.get("endpoints", []), "the state named %r" % state.get("endpoints"))
    require(stat.S_IMODE(os.stat(runtime).st_mode) == 0o700, "the runtime directory is %o" % os.stat(runtime).st_mode)
    mode = stat.S_IMODE(os.lstat(state_socket(runtime, pid)).st_mode)
    require(mode == 0o600, "the state socket is %o" % mode)

    for ignored in (b"shutdown", b"Shutdown ", b"Restart\n"):
        send_command(runtime, pid, ignored)
        require(server.process.poll() is None, "the server ended after %r" % ignored)
        require(read_state(runtime, pid).get("state") == 1, "the server stopped serving after %r" % ignored)
    send_command(runtime, pid, b"Shutdown")
    code = ended_within(server.process, EXIT_SECONDS)
    require(code == 0, "the server exited with %d after Shutdown" % code)
    server.check_lock_released()
    left = os.listdir(runtime)
    require(left == [], "left in the runtime directory: %r" % left)


def case_two_servers(server, runtime, pipe_tool):
    """Two servers make two state sockets; reading every state pipe gives both states, and the pipes' own sender
    stops each with "Shutdown"."""
    other = e2e.Server(server.program, server.project, tempfile.mkdtemp(prefix="orvix-e2e-"))
    try:
        server.start()
        other.start()
        for process in (server.process, other.process):
            read_state(runtime, process.pid)
        listed = subprocess.run([pipe_tool, "read-all"], capture_output=True, text=True, timeout=e2e.PATIENCE_SECONDS)
        require(listed.returncode == 0, "read-all ended with %d: %s" % (listed.returncode, listed.stderr))
        states = [json.loads(line) for line in listed.stdout.splitlines()]
        endpoints = sorted(endpoint for state in states for endpoint in state.get("endpoints", []))
        expected = sorted(each.url().rstrip("/") for each in (server, other))
        require(len(states) == 2 and endpoints == expected, "read-all gave %r" % states)
        for each in (server, other):
            sent = subprocess.run([pipe_tool, "send", TRAY_PIPE + str(each.process.pid), "Shutdown"],
                                  capture_output=True, text=True, timeout=e2e.PATIENCE_SECONDS)
            require(sent.returncode == 0, "the Shutdown was not delivered: %s" % sent.stdout)
            code = ended_within(each.process, EXIT_SECONDS)
            require(code == 0, "a server exited with %d after Shutdown" % code)
    finally:
        other.kill()
        shutil.rmtree(other.work, ignore_errors=True)


def case_restart(server, runtime, pipe_tool):
    """"Restart" on the command socket ends the server, and a successor with the same command line takes the
    lock and serves its state with the same endpoint, until "Shutdown" on its own command socket ends it."""
    server.start()
    old_pid = server.process.pid
    read_state(runtime, old_pid)
    stopped = False
    try:
        send_command(runtime, old_pid, b"Restart")
        ended_within(server.process, EXIT_SECONDS)
        e2e.wait_until(lambda: commands.recorded_pid(server) not in (0, old_pid),
                       "no new server took the lock:\n" + server.output(), e2e.START_SECONDS)
        successor = commands.recorded_pid(server)
        # The state socket is made when the start-up commit begins; the state says when the start is over, and
        # its endpoint list when the endpoint listens (the predecessor may still hold the port a moment).
        states = []
        e2e.wait_until(lambda: states.append(read_state(runtime, successor)) or
                       (states[-1].get("state") == 1 and server.url().rstrip("/") in states[-1].get("endpoints", [])),
                       "the successor did not come to serve its endpoint: %r" % states[-1:], e2e.START_SECONDS)
        sent = subprocess.run([pipe_tool, "send", TRAY_PIPE + str(successor), "Shutdown"], capture_output=True,
                              text=True, timeout=e2e.PATIENCE_SECONDS)
        require(sent.returncode == 0, "the Shutdown was not delivered: %s" % sent.stdout)
        e2e.wait_until(lambda: not commands.is_running(successor), "the successor did not stop", EXIT_SECONDS)
        stopped = True
        e2e.wait_until(lambda: not os.listdir(runtime), "the successor left %r" % os.listdir(runtime),
                       e2e.PATIENCE_SECONDS)
    finally:
        if not stopped:
            commands.end_stray_successor(server, old_pid)


CASES = {
    "pipes_state_and_commands": case_state_and_commands,
    "pipes_two_servers": case_two_servers,
    "pipes_restart": case_restart,
}


def main():
    arguments = e2e.case_arguments(CASES, "--pipe-tool")
    work = tempfile.mkdtemp(prefix="orvix-e2e-")
    # Socket names are short: the runtime directory lies in /tmp, made by the server itself.
    runtime_parent = tempfile.mkdtemp(prefix="orvix-rt-", dir="/tmp")
    runtime = os.path.join(runtime_parent, "run")
    os.environ["ORVIX_RUNTIME_DIR"] = runtime
    server = e2e.Server(os.path.abspath(arguments.program), arguments.project, work)
    server.project = arguments.project
    try:
        CASES[arguments.case](server, runtime, os.path.abspath(arguments.pipe_tool))
    except (Failure, OSError, subprocess.SubprocessError, ValueError) as failure:
        server.kill()
        print("FAILED: %s: %s" % (type(failure).__name__, failure))
        print(server.output())
        return 1
    except BaseException:
        server.kill()
        print(server.output())
        raise
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(runtime_parent, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
