#!/usr/bin/python3
"""The tray of the real program against real servers and a real service manager: headless, its menu as JSON lines
on standard output and "activate" lines on standard input (numbering, separators, the endpoint it opens, the
shutdown of a plain server, the token of the service entry, a second tray refused, the icon hidden once nothing
answers); and its desktop icon under Xvfb with trayer as the tray host (the icon embedded, a click shows the
menu). A stand-in "xdg-open" on PATH records what the tray opens.

    tray_e2e.py --program PATH --project DIR CASE
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
import service_e2e as service  # noqa: E402
import service_web_e2e as web  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

PATIENCE = e2e.PATIENCE_SECONDS
OPENER = "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$ORVIX_TEST_OPENED\"\n"
ICON_CLASS = "orvix-tray"


class Tray:
    """The program run with --systray=true, its view lines read on a thread of their own."""

    def __init__(self, case, display=None):
        self.case = case
        bin_dir = case.directory("opener")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as file:
            file.write(OPENER)
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.opened_file = os.path.join(case.work, "opened")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], ORVIX_TEST_OPENED=self.opened_file,
                   LANG="en_US.UTF-8")
        for variable in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(variable, None)
        if display:
            env["DISPLAY"] = display
            # The toolkit keeps what it allocates until the process ends; that is not the tray's to free.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        self.process = subprocess.Popen([case.program, "--systray=true"], cwd=case.work, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        case.processes.append((self.process, os.devnull))
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.view = None

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line)

    def wait_for(self, condition, what, seconds=PATIENCE):
        deadline = time.monotonic() + seconds
        while True:
            if self.view is not None and condition(self.view):
                return self.view
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("the tray did not show %s within %d s; last view %r" % (what, seconds, self.view))
            try:
                self.view = json.loads(self.lines.get(timeout=left))
            except queue.Empty:
                pass

    def activate(self, item_id):
        self.process.stdin.write("activate %d\n" % item_id)
        self.process.stdin.flush()

    def opened(self):
        if not os.path.exists(self.opened_file):
            return []
        with open(self.opened_file) as file:
            return file.read().splitlines()


def server_menus(view):
    return [item for item in view["items"] if item.get("items")]


def menu_of(view, pid):
    return next((item for item in server_menus(view) if item["pid"] == pid), None)


def child_ids(menu):
    return [-1 if child.get("separator") else child["id"] for child in menu["items"]]


def start_server(case, name, endpoints, extra=()):
    server = e2e.Server(case.program, case.project, case.directory(name))
    server.start(endpoints=endpoints, options=extra)
    case.processes.append((server.process, os.path.join(server.work, "server.out")))
    return server


def case_tray_headless(case):
    """Two servers and a manager with an instance: one sub-menu each, numbered 5k+1.. with no shutdown for the
    instance, a separator before the service entry; the configuration item opens the plain loopback endpoint of a
    server that lists https first; the service entry opens the web interface with a token that admits once; the
    shutdown item stops a plain server; a second tray ends after about a second; with nothing answering the icon
    goes; SIGTERM ends the tray and frees its lock."""
    second_port = e2e.free_port()
    first = start_server(case, "first", ("https://127.0.0.1:%d",), ["--endpoint=http://127.0.0.1:%d" % second_port])
    second = start_server(case, "second", ("http://127.0.0.1:%d",))
    web_port = web.start_manager(case, e2e.free_port())
    instance_pid = service.instance_pids(case.service_dir, "Plant1")[0]

    tray = Tray(case)
    view = tray.wait_for(lambda v: len(server_menus(v)) == 3 and any(i["id"] == 4001 for i in v["items"]),
                         "three servers and the service entry", e2e.START_SECONDS)
    require(view["visible"] and view["tooltip"] == "Servers: 3", "the view: %r" % view)
    require(view["items"][-2].get("separator") and view["items"][-1]["id"] == 4001, "the service entry: %r" % view)
    require(view["items"][-1]["text"] == "Service configuration", "localized: %r" % view["items"][-1])
    menus = server_menus(view)
    for k, menu in enumerate(menus):
        expected = [5 * k + 1, 5 * k + 2, -1, 5 * k + 3] + ([] if menu["pid"] == instance_pid else [5 * k + 4])
        require(child_ids(menu) == expected, "menu %d: %r" % (k, menu))
    instance_menu = menu_of(view, instance_pid)
    require(instance_menu and instance_menu["text"].startswith("Service instance on port"),
            "the instance's menu: %r" % instance_menu)

    first_menu = menu_of(view, first.process.pid)
    require(first_menu["text"] == "Server on port %d" % second_port, "the first server's title: %r" % first_menu)
    tray.activate(first_menu["items"][0]["id"])
    service.wait_until(lambda: tray.opened(), "the configuration page opened")
    require(tray.opened() == ["http://127.0.0.1:%d/Config" % second_port], "opened %r" % tray.opened())

    tray.activate(4001)
    service.wait_until(lambda: len(tray.opened()) == 2, "the web interface opened")
    address = tray.opened()[1]
    require(address.startswith("http://127.0.0.1:%d?token=" % web_port) and "&error" not in address,
            "the web interface's address: %r" % address)
    token = address.split("?token=", 1)[1]
    status, head, _ = web.get(web_port, "/?token=" + token)
    require(status == 200 and web.session_cookie(head), "the tray's token was refused: %s" % status)

    # A second tray: refused within about a second, without a line.
    began = time.monotonic()
    done = subprocess.run([case.program, "--systray=true"], cwd=case.work, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=PATIENCE)
    took = time.monotonic() - began
    require(done.returncode == 0 and done.stdout == "", "the second tray: %d %r" % (done.returncode, done.stdout))
    require(0.9 <= took <= 30, "the second tray took %.1f s" % took)

    second_menu = menu_of(tray.view, second.process.pid)
    tray.activate(second_menu["items"][-1]["id"])
    require(second.process.wait(timeout=e2e.STOP_SECONDS) == 0, "the shut-down server exited with %s"
            % second.process.returncode)
    tray.wait_for(lambda v: len(server_menus(v)) == 2, "the stopped server gone")

    first.stop()
    manager = next(process for process, _ in case.processes if process.args[1] == "--serviceRun")
    manager.send_signal(signal.SIGTERM)
    require(manager.wait(timeout=e2e.STOP_SECONDS) == 0, "the manager exited with %s" % manager.returncode)
    tray.wait_for(lambda v: not v["visible"], "the icon hidden", PATIENCE)
    lock = os.path.join(os.environ["ORVIX_USER_DATA_DIR"], "systray.lock")
    require(os.path.exists(lock), "the tray holds no lock file")
    tray.process.send_signal(signal.SIGTERM)
    require(tray.process.wait(timeout=e2e.STOP_SECONDS) == 0, "the tray exited with %s" % tray.process.returncode)
    require(not os.path.exists(lock) and not os.path.exists(lock + ".pid"), "the tray left its lock behind")


def x_windows(display, *arguments):
    done = subprocess.run(["xdotool", "search"] + list(arguments), capture_output=True, text=True,
                          env=dict(os.environ, DISPLAY=display), timeout=PATIENCE)
    return [int(word) for word in done.stdout.split()]


def parent_of(display, window):
    done = subprocess.run(["xwininfo", "-tree", "-id", str(window)], capture_output=True, text=True,
                          env=dict(os.environ, DISPLAY=display), timeout=PATIENCE)
    for line in done.stdout.splitlines():
        if "Parent window id:" in line:
            return line.split("Parent window id:")[1].split()[0], "(the root window)" in line
    return None, True


def window_type(display, window):
    done = subprocess.run(["xprop", "-id", str(window), "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True,
                          env=dict(os.environ, DISPLAY=display), timeout=PATIENCE)
    return done.stdout


def case_tray_icon(case):
    """Under Xvfb with trayer as the tray host: the tray's icon window is embedded into trayer, and a click on it
    maps the menu."""
    program_dir = os.path.dirname(case.program)
    tools = ["Xvfb", "trayer", "xdotool", "xwininfo", "xprop"]
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing or not os.path.exists(os.path.join(program_dir, "liborvix_tray_gtk.so")):
        print("skipped: %s not installed" % (", ".join(missing) or "the icon library"))
        sys.exit(e2e.SKIPPED)
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    case.processes.append((xvfb, os.devnull))
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        display = ":" + numbers.readline().strip()
    require(display != ":", "Xvfb named no display")
    trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                               "24", "--transparent", "false"], env=dict(os.environ, DISPLAY=display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    case.processes.append((trayer, os.devnull))
    server = start_server(case, "server", ("http://127.0.0.1:%d",))

    tray = Tray(case, display)

    def embedded_icon():
        for window in x_windows(display, "--class", ICON_CLASS):
            parent, at_root = parent_of(display, window)
            if parent and not at_root:
                return window
        return None

    service.wait_until(lambda: embedded_icon() is not None, "the icon embedded in trayer", e2e.START_SECONDS)
    icon = embedded_icon()
    before = set(x_windows(display, "--onlyvisible", "--class", ICON_CLASS))

    def menu_windows():
        """The tray's windows mapped since the click that are pop-up menus (a tooltip is a window too)."""
        shown = set(x_windows(display, "--onlyvisible", "--class", ICON_CLASS)) - before
        return [window for window in shown if parent_of(display, window)[1] and
                "_NET_WM_WINDOW_TYPE_POPUP_MENU" in window_type(display, window)]

    # The menu holds the server once the tray's first poll has read it; until then a click shows nothing, so
    # the click is repeated until the menu comes.
    deadline = time.monotonic() + e2e.START_SECONDS
    while not menu_windows():
        require(time.monotonic() < deadline, "no menu shown after clicks for %d s" % e2e.START_SECONDS)
        # The icon's window may be made anew while the tray updates it: the click goes to the current one.
        icon = embedded_icon() or icon
        subprocess.run(["xdotool", "mousemove", "--window", str(icon), "4", "4", "click", "1"],
                       env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=PATIENCE)
        click_deadline = time.monotonic() + 3
        while not menu_windows() and time.monotonic() < click_deadline:
            time.sleep(0.2)
    require(tray.process.poll() is None, "the tray ended with %s" % tray.process.returncode)
    tray.process.send_signal(signal.SIGTERM)
    require(tray.process.wait(timeout=e2e.STOP_SECONDS) == 0, "the tray exited with %s" % tray.process.returncode)
    server.stop()


CASES = {"tray_headless": case_tray_headless, "tray_icon": case_tray_icon}


def main():
    for variable in ("DISPLAY", "WAYLAND_DISPLAY"):
        os.environ.pop(variable, None)
    return service.run_cases(CASES, "orvix-e2e-tray-")


if __name__ == "__main__":
    sys.exit(main())
