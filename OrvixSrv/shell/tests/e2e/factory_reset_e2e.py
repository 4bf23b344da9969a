#!/usr/bin/python3
"""--factoryReset of the real program in scratch directories, with the machine data directory moved into the
case's own directory (ORVIX_MACHINE_DATA_DIR), so that no real instance is ever touched.

    factory_reset_e2e.py --program PATH --project DIR CASE
"""

import json
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

SERVER_ALREADY_RUNNING_EXIT = 18
QUESTION = b"Do you really want to perform a factory reset? [y/N] "


class Case:
    def __init__(self, program, project, work):
        self.program = program
        self.project = project
        self.work = work
        self.machine = os.path.join(work, "machine")
        os.environ["ORVIX_MACHINE_DATA_DIR"] = self.machine
        os.environ["ORVIX_USER_DATA_DIR"] = os.path.join(work, "user")
        self.servers = []

    def directory(self, *parts):
        path = os.path.join(self.work, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def instance(self, name):
        return self.directory("machine", "service", name)

    def run(self, cwd, *arguments, stdin=subprocess.DEVNULL):
        done = subprocess.run([self.program] + list(arguments), cwd=cwd, stdin=stdin, capture_output=True, text=True,
                              timeout=e2e.START_SECONDS)
        return done.returncode, done.stdout, done.stderr

    def make_storage(self, directory, *settings, storage_name=None):
        """A real storage in the directory, written by one-shot runs of the program."""
        extra = ["--storageName=" + storage_name] if storage_name else []
        for setting in settings or ("PROJECTNAME=" + json.dumps("reset me"),):
            code, out, err = self.run(directory, "--storageDir=" + directory, "--setConfig=" + setting, *extra)
            require(code == 0, "--setConfig=%s exited with %d\n%s%s" % (setting, code, out, err))

    def serve_in(self, directory):
        """A server working in the directory, as a service instance runs."""
        server = e2e.Server(self.program, self.project, directory)
        server.base = [self.program, "--storageDir=" + directory]
        self.servers.append(server)
        server.start()
        return server

    def end(self):
        for server in self.servers:
            server.kill()


def reset(case, cwd, *arguments):
    return case.run(cwd, "--factoryReset", *arguments)


def case_reset_empty(case):
    """In an empty working directory on a machine without instances: "Nothing to reset" and the machine data
    directory named as having none, exit code 0."""
    empty = case.directory("empty")
    code, out, err = reset(case, empty, "--silent")
    require(code == 0, "exited with %d\n%s%s" % (code, out, err))
    require(out == "Nothing to reset\nNo service instances found in %s\n" % case.machine, "printed %r" % out)


def case_reset_storage_name(case):
    """With --storageName=other the files of other.db go, storage.db stays, and the command to initialise the
    directory again is printed."""
    project = case.directory("project")
    case.make_storage(project)
    case.make_storage(project, storage_name="other")
    for name in ("other.db-wal", "other.db-journal"):
        with open(os.path.join(project, name), "w") as file:
            file.write("left over")
    code, out, err = reset(case, case.work, "--silent", "--storageDir=" + project, "--storageName=other")
    require(code == 0, "exited with %d\n%s%s" % (code, out, err))
    require(out == ("Factory reset successful for %s\nThe Velmar HMI Server instance has to be initialized again. "
                    "Please run:\n\nOrvixSrv --initialize --password=PASSWORD\n" % project), "printed %r" % out)
    for gone in ("other.db", "other.db-wal", "other.db-journal", "logger.db"):
        require(not os.path.exists(os.path.join(project, gone)), gone + " is still there")
    require(os.path.isfile(os.path.join(project, "storage.db")), "storage.db was deleted")


def case_reset_instances(case):
    """The machine's instances: one that a server runs in refuses the whole reset with exit code 18 and keeps
    every file; once it has stopped, both are reset and Plant1's command names it and its endpoint."""
    plant1 = case.instance("Plant1")
    plant2 = case.instance("Plant2")
    case.make_storage(plant1, "ENDPOINTS=" + json.dumps(["http://127.0.0.1:2010"]))
    running = case.serve_in(plant2)
    elsewhere = case.directory("elsewhere")

    code, out, err = reset(case, elsewhere, "--silent")
    require(code == SERVER_ALREADY_RUNNING_EXIT, "exited with %d while Plant2 ran\n%s%s" % (code, out, err))
    require(out.startswith("[EE OrvixSrv] A server is already running in working directory %s\n" % plant2),
            "printed %r" % out)
    for directory in (plant1, plant2):
        require(os.path.isfile(os.path.join(directory, "storage.db")), "a storage went while Plant2 ran")
    require(running.process.poll() is None, "the running server ended")

    require(running.stop() == 0, "the Plant2 server did not stop cleanly")
    code, out, err = reset(case, elsewhere, "--silent")
    require(code == 0, "exited with %d\n%s%s" % (code, out, err))
    lines = out.splitlines()
    require(lines[:3] == ["Factory reset successful for " + plant1, "Factory reset successful for " + plant2,
                          "The Velmar HMI Server instances have to be initialized again. Please run:"], "printed %r" % out)
    require("OrvixSrv --initialize --name=Plant1 --password=PASSWORD --endpoint=http://127.0.0.1:2010" in lines,
            "printed %r" % out)
    require(any(line.startswith("OrvixSrv --initialize --name=Plant2 --password=PASSWORD") for line in lines),
            "printed %r" % out)
    for directory in (plant1, plant2):
        for gone in ("storage.db", "logger.db"):
            require(not os.path.exists(os.path.join(directory, gone)), gone + " is still in " + directory)


def ask_on_terminal(case, cwd, arguments, answer):
    """Runs the program with a terminal for its input and output; answers the question and gives the output."""
    master, slave = pty.openpty()
    process = subprocess.Popen([case.program] + arguments, cwd=cwd, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    output = b""
    answered = False
    deadline = time.monotonic() + e2e.START_SECONDS
    try:
        while True:
            require(time.monotonic() < deadline, "no end of the run on the terminal: %r" % output)
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                continue
            try:
                piece = os.read(master, 4096)
            except OSError:
                break
            if not piece:
                break
            output += piece
            if not answered and QUESTION in output:
                os.write(master, answer)
                answered = True
        require(answered, "no question was asked: %r" % output)
        return process.wait(timeout=e2e.STOP_SECONDS), output.decode(errors="replace").replace("\r\n", "\n")
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
            process.wait()


def case_reset_question(case):
    """Without --silent: no terminal means no, so nothing goes; on a terminal "n" keeps everything and "y"
    resets."""
    project = case.directory("asked")
    case.make_storage(project)
    database = os.path.join(project, "storage.db")
    listing = "Project to reset: %s\nThe instance will be stopped.\n" % project

    code, out, err = reset(case, case.work, "--storageDir=" + project)
    require(code == 0 and out == listing, "without a terminal: %d %r %r" % (code, out, err))
    require(os.path.isfile(database), "deleted without a yes")

    arguments = ["--factoryReset", "--storageDir=" + project]
    code, out = ask_on_terminal(case, case.work, arguments, b"n\n")
    require(code == 0 and out.startswith(listing) and "successful" not in out, "answered n: %d %r" % (code, out))
    require(os.path.isfile(database), "deleted after a no")

    code, out = ask_on_terminal(case, case.work, arguments, b"y\n")
    require(code == 0 and "Factory reset successful for %s\n" % project in out, "answered y: %d %r" % (code, out))
    require(not os.path.exists(database), "kept after a yes")


CASES = {
    "reset_empty": case_reset_empty,
    "reset_storage_name": case_reset_storage_name,
    "reset_instances": case_reset_instances,
    "reset_question": case_reset_question,
}


def main():
    arguments = e2e.case_arguments(CASES)
    work = tempfile.mkdtemp(prefix="orvix-e2e-reset-")
    case = Case(os.path.abspath(arguments.program), arguments.project, work)
    try:
        CASES[arguments.case](case)
    except (Failure, OSError, subprocess.SubprocessError, ValueError) as failure:
        case.end()
        print("FAILED: %s: %s" % (type(failure).__name__, failure))
        for server in case.servers:
            print(server.output())
        return 1
    except BaseException:
        case.end()
        raise
    case.end()
    shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
