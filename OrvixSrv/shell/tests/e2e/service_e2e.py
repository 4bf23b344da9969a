#!/usr/bin/python3
"""The service options and the service manager of the real program, in scratch directories: the option
refusals, instances added and removed from the command line, the manager of a user running, restarting and
stopping a real instance, and the systemd service's unit and its messages to a socket of the case in place of
systemd's. The per-user data directory, the runtime directory of the local sockets, the unit folder and the
system log are all moved into the case's own directory.

    service_e2e.py --program PATH --project DIR CASE
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

EXIT_UNEXPECTED = 5
EXIT_INVALID_PARAMETER = 9
EXIT_ALREADY_RUNNING = 18
PATIENCE = e2e.PATIENCE_SECONDS


class Case:
    def __init__(self, program, work):
        self.program = program
        self.work = work
        self.service_dir = os.path.join(work, "D")
        os.environ["ORVIX_USER_DATA_DIR"] = self.directory("user")
        os.environ["ORVIX_MACHINE_DATA_DIR"] = self.directory("machine")
        os.environ["ORVIX_SYSTEMD_UNIT_DIR"] = os.path.join(work, "units")
        # Socket names are short: the runtime directory lies in /tmp.
        self.runtime = tempfile.mkdtemp(prefix="orvix-svc-")
        os.environ["ORVIX_RUNTIME_DIR"] = self.runtime
        self.log = Datagrams(os.path.join(self.runtime, "log"))
        os.environ["ORVIX_EVENT_LOG_SOCKET"] = self.log.path
        for variable in ("NOTIFY_SOCKET", "INVOCATION_ID"):
            os.environ.pop(variable, None)
        self.processes = []

    def directory(self, *parts):
        path = os.path.join(self.work, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def instance_dir(self, name):
        return os.path.join(self.service_dir, "service", name)

    def run(self, *arguments, stdin_text=None, env=None, program=None):
        done = subprocess.run([program or self.program] + list(arguments), cwd=self.work, capture_output=True,
                              text=True, input=stdin_text, env=env,
                              stdin=None if stdin_text is not None else subprocess.DEVNULL,
                              timeout=e2e.START_SECONDS)
        return done.returncode, done.stdout + done.stderr

    def start(self, *arguments, env=None):
        out = open(os.path.join(self.work, "manager-%d.out" % len(self.processes)), "w")
        process = subprocess.Popen([self.program] + list(arguments), cwd=self.work, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=subprocess.STDOUT, env=env)
        self.processes.append((process, out.name))
        return process

    def output(self):
        texts = []
        for _, name in self.processes:
            with open(name, errors="replace") as file:
                texts.append("--- %s\n%s" % (name, file.read()[-20000:]))
        texts.append("--- system log\n" + "\n".join(self.log.entries))
        return "\n".join(texts)

    def end(self):
        for process, _ in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()
        for pid in instance_pids(self.service_dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


class Datagrams:
    """A datagram socket of the case that keeps what arrives, read when asked."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.socket.setblocking(False)
        self.received = []

    @property
    def entries(self):
        while True:
            try:
                self.received.append(self.socket.recv(65536).decode(errors="replace"))
            except BlockingIOError:
                return self.received

    def close(self):
        self.socket.close()


def wait_until(condition, what, seconds=PATIENCE):
    e2e.wait_until(condition, "%s did not happen within %d s" % (what, seconds), seconds)


def instance_pids(service_dir, name=None):
    """The running instance processes of the service directory (of one instance when named)."""
    wanted = "--storageDir=" + os.path.join(service_dir, "service", name or "")
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as file:
                words = file.read().decode(errors="replace").split("\0")
            with open("/proc/%s/stat" % entry) as file:
                state = file.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z" and "--asService" in words and any(word.startswith(wanted) for word in words):
            pids.append(int(entry))
    return pids


def serves(port):
    return bool(e2e.listener_inodes(port))


def http_status(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code
    except OSError:
        return None


def read_socket(path):
    """The JSON text a serving socket of the program writes to its client, once the socket is there."""
    wait_until(lambda: os.path.exists(path), "the socket " + path)
    with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as client:
        client.settimeout(PATIENCE)
        client.connect(path)
        return json.loads(client.recv(131070))


def add_instance(case, name, port):
    code, out = case.run("--serviceAddInstance=" + name, "--serviceDir=" + case.service_dir,
                         "--endpoint=http://127.0.0.1:%d" % port)
    require(code == 0, "adding %s exited with %d\n%s" % (name, code, out))
    require("Adding service instance %s.\n" % case.instance_dir(name) in out, "no adding line: %r" % out)
    require(os.path.isfile(os.path.join(case.instance_dir(name), "storage.db")), "no storage for " + name)


def case_service_options(case):
    """The refusals of the service options, each before anything is made on disk; --initialize without a name
    makes "service/OrvixProject" with the password read from standard input; removing an instance that has no
    directory is a failure, and one that has goes."""
    d = "--serviceDir=" + case.service_dir
    refusals = [
        (["--serviceAddInstance=Plant1", d], "Endpoint parameter must be set for new instances."),
        (["--initialize", "--password=x", "--serviceAddInstance=Plant1", d],
         "--initialize and --serviceAddInstance cannot be used together."),
        (["--name=Plant1"], "--name requires --initialize."),
        (["--password=x"], "--password requires --initialize."),
        (["--initialize", d], "Unable to install service instance: --password not provided."),
        (["--serviceAddInstance=Plant1", "--endpoint=http://127.0.0.1:2010", "--storageDir=" + case.work, d],
         "StorageDir parameter must not be set for new instances."),
        (["--serviceAddInstance=Plant1", "--endpoint=http://127.0.0.1:2010", "--extensionDir=all=" + case.work, d],
         "ExtensionDir parameter must not be set for new instances."),
        # The name becomes a directory that removing the instance deletes: one plain path component only.
        (["--serviceAddInstance=../outside", "--endpoint=http://127.0.0.1:2010", d],
         "Unable to install new service instance: Invalid name."),
        (["--serviceAddInstance=a\"b", "--endpoint=http://127.0.0.1:2010", d],
         "Unable to install new service instance: Invalid name."),
        (["--initialize", "--password=x", "--name=..", d], "Unable to install new service instance: Invalid name."),
        (["--serviceRemoveInstance=..", d], "Unable to remove service instance: Invalid name."),
        (["--serviceRemoveInstance=Nowhere", d], "Unable to delete service instance directory."),
    ]
    for arguments, text in refusals:
        code, out = case.run(*arguments)
        require(code != 0 and text in out, "%s: %d %r" % (arguments, code, out))
        made = os.listdir(os.path.join(case.service_dir, "service")) if os.path.isdir(
            os.path.join(case.service_dir, "service")) else []
        require(not made, "%s made %s" % (arguments, made))
    require(not os.path.exists(os.path.join(case.work, "outside")), "a name led out of the service directory")

    code, out = case.run("--initialize", "--password=-", d, stdin_text="Fj3-first-admin-Qv8\n")
    project = case.instance_dir("OrvixProject")
    require(code == 0 and "Adding service instance %s.\n" % project in out, "--initialize: %d %r" % (code, out))
    require(os.path.isfile(os.path.join(project, "storage.db")), "--initialize made no storage")
    code, out = case.run("--serviceRemoveInstance=OrvixProject", d)
    require(code == 0 and "Removed service instance OrvixProject.\n" in out, "removal: %d %r" % (code, out))
    require(not os.path.exists(project), "the removed instance's directory is still there")


def case_service_usermode(case):
    """A user's manager runs an added instance, refuses a browser without a token on its web port, names it on its state socket, hands a
    token to a handshake run, restarts the instance after SIGKILL, refuses a second manager of the same user after
    about 12 s, and on SIGTERM stops the instance and exits 0."""
    port = e2e.free_port()
    add_instance(case, "Plant1", port)
    web_port = e2e.free_port()
    manager = case.start("--serviceRun", "--serviceUsermode", "--serviceDir=" + case.service_dir,
                         "--endpoint=http://127.0.0.1:%d" % web_port)
    wait_until(lambda: serves(port) and len(instance_pids(case.service_dir, "Plant1")) == 1, "the instance serving",
               e2e.START_SECONDS)
    wait_until(lambda: http_status(web_port) == 401, "the web interface refusing a browser without a token")
    first = instance_pids(case.service_dir, "Plant1")[0]
    # The tray's view: the manager's state socket names the web port, and a handshake forwards a token.
    require(read_socket(os.path.join(case.runtime, "OrvixSrvPipe%d" % manager.pid)) == {"webInterfacePort": web_port},
            "the manager's state socket")
    handshake = case.start("--serviceHandshake")
    forwarded = read_socket(os.path.join(case.runtime, "OrvixServiceForwardPipe"))
    require(set(forwarded) == {"token"} and forwarded["token"], "the handshake forwarded %r" % forwarded)
    require(handshake.wait(timeout=PATIENCE) == 0, "the handshake exited with %s" % handshake.returncode)

    os.kill(first, signal.SIGKILL)
    wait_until(lambda: instance_pids(case.service_dir, "Plant1") not in ([], [first]) and serves(port),
               "the restarted instance serving", e2e.START_SECONDS)
    require(manager.poll() is None, "the manager ended with the instance")
    require(any("Starting service instance 'Plant1'" in entry for entry in case.log.entries),
            "no start entry in the system log")

    began = time.monotonic()
    code, out = case.run("--serviceRun", "--serviceUsermode", "--serviceDir=" + case.service_dir)
    waited = time.monotonic() - began
    require(code == EXIT_ALREADY_RUNNING and "System service already running" in out,
            "second manager: %d %r" % (code, out))
    require(waited >= 10, "the second manager gave up after %.1f s" % waited)

    manager.send_signal(signal.SIGTERM)
    code = manager.wait(timeout=e2e.STOP_SECONDS)
    require(code == 0, "the manager exited with %d" % code)
    require(not instance_pids(case.service_dir), "an instance outlived its manager")
    require(not serves(port), "the instance's port is still served")


def write_unit_with_spaces(case):
    """The program under a path with spaces (a hard link, no copy) installs its unit: printed commands, since
    systemd does not run the case's unit folder."""
    spaced = case.directory("program dir %1")
    program = os.path.join(spaced, "OrvixSrv")
    os.link(case.program, program)
    for name in os.listdir(os.path.dirname(case.program)):
        # What the program finds beside itself: the extensions and its files.
        if name != "OrvixSrv" and not os.path.exists(os.path.join(spaced, name)):
            os.symlink(os.path.join(os.path.dirname(case.program), name), os.path.join(spaced, name))
    return program


def case_service_systemd(case):
    """--serviceInstall writes a unit that systemd-analyze verifies, with the program's path quoted by systemd's
    rules, and prints the systemctl commands; installing again says so. --serviceRun outside systemd fails with
    258 and a text naming systemd; with a notify socket it says READY=1 once it serves and STOPPING=1 on
    SIGTERM, then exits 0."""
    program = write_unit_with_spaces(case)
    unit = os.path.join(os.environ["ORVIX_SYSTEMD_UNIT_DIR"], "OrvixSrv.service")
    code, out = case.run("--serviceInstall", "--serviceDir=" + case.service_dir, program=program)
    require(code == 0 and "Installing service at %s\n" % case.service_dir in out, "install: %d %r" % (code, out))
    require("systemctl daemon-reload" in out and "systemctl enable --now OrvixSrv" in out, "commands: %r" % out)
    with open(unit) as file:
        text = file.read()
    exec_line = 'ExecStart="%s" --serviceRun "--serviceDir=%s"' % (program.replace("%", "%%"), case.service_dir)
    require(exec_line in text.splitlines(), "ExecStart line:\n%s" % text)
    for line in ("Type=notify", "KillSignal=SIGTERM"):
        require(line in text.splitlines(), "no %s:\n%s" % (line, text))
    verified = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True, text=True, timeout=120)
    problems = [line for line in (verified.stdout + verified.stderr).splitlines() if unit in line or "OrvixSrv" in line]
    require(verified.returncode == 0 and not problems, "systemd-analyze verify: %d\n%s%s" % (
        verified.returncode, verified.stdout, verified.stderr))
    code, out = case.run("--serviceInstall", "--serviceDir=" + case.service_dir, program=program)
    require(code == 0 and "Service already installed, reinstalling\n" in out, "reinstall: %d %r" % (code, out))
    require("systemctl restart OrvixSrv" in out, "reinstall commands: %r" % out)

    code, out = case.run("--serviceRun", "--serviceDir=" + case.service_dir)
    require(code == EXIT_UNEXPECTED and "systemd" in out, "outside systemd: %d %r" % (code, out))

    port = e2e.free_port()
    add_instance(case, "Plant1", port)
    notify = Datagrams(os.path.join(case.runtime, "notify"))
    env = dict(os.environ, NOTIFY_SOCKET=notify.path, INVOCATION_ID="0123456789abcdef0123456789abcdef")
    web_port = e2e.free_port()
    manager = case.start("--serviceRun", "--serviceDir=" + case.service_dir,
                         "--endpoint=http://127.0.0.1:%d" % web_port, env=env)
    wait_until(lambda: "READY=1" in notify.entries, "READY=1", e2e.START_SECONDS)
    require(http_status(web_port) == 401, "the web interface does not serve on its port once READY=1 came")
    wait_until(lambda: serves(port) and instance_pids(case.service_dir, "Plant1"), "the instance serving",
               e2e.START_SECONDS)
    require("STOPPING=1" not in notify.entries, "STOPPING=1 before the stop")
    manager.send_signal(signal.SIGTERM)
    code = manager.wait(timeout=e2e.STOP_SECONDS)
    require(code == 0, "the systemd service exited with %d" % code)
    require("STOPPING=1" in notify.entries, "no STOPPING=1: %r" % notify.entries)
    require(not instance_pids(case.service_dir), "an instance outlived the service")
    # The instance took "Shutdown" on its command socket: no stop of it had to be forced.
    forced = [entry for entry in case.log.entries if "Shutting down Plant1 failed with error" in entry]
    require(not forced, "the instance's stop was forced: %r" % forced)
    notify.close()


CASES = {
    "service_options": case_service_options,
    "service_usermode": case_service_usermode,
    "service_systemd": case_service_systemd,
}


def run_cases(cases, prefix="orvix-e2e-service-"):
    """Runs the case named on the command line in a scratch directory of its own: 0 when it passed, 1 when it
    failed (with the output of its processes printed)."""
    arguments = e2e.case_arguments(cases)
    work = tempfile.mkdtemp(prefix=prefix)
    case = Case(os.path.abspath(arguments.program), work)
    case.project = arguments.project
    try:
        cases[arguments.case](case)
    except (Failure, OSError, subprocess.SubprocessError, ValueError) as failure:
        print("FAILED: %s: %s" % (type(failure).__name__, failure))
        print(case.output())
        case.end()
        return 1
    except BaseException:
        case.end()
        raise
    case.end()
    shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


def main():
    return run_cases(CASES)


if __name__ == "__main__":
    sys.exit(main())
