#!/usr/bin/python3
"""The configuration pages of the real program: the routes below /Config with curl (the pages that exist and
those that do not, the style sheet, the method check, a page without its runner), and headless Chromium over
its DevTools socket editing the server's PROJECTNAME on /Config/OrvixSrv and finding its own session on
/Config/Sessions, editing a scalar and a list with the settings' descriptions and their errors at their fields,
following and confirming alarms on /Config/Log, and showing there the events that the logger holds on a full
disk (the harness of server_e2e.py; the full-disk case runs in a mount namespace as the harness's does).

    config_pages_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from files_e2e import curl, write  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

NOT_FOUND_TEXT = b"<b>The resource cannot be found</b>"
METHOD_TEXT = b"<b>Method not allowed</b>"
WAITING_TEXT = b"<b>Waiting for the server to start. Reloading in 5 seconds...</b>"
# What every rendering of the configuration template carries.
PAGE_MARK = b'id="content" data-page="'
SOURCE = b"-- the e2e page's source, never sent"


def page(server, path):
    """A configuration page as a browser gets it: a page with nothing to configure sends the browser on to
    its diagnostics content once."""
    status, headers, body = curl(server, path)
    if status == 302:
        location = headers.get("location", "")
        require(location.startswith(path.split("?")[0]), "%s was sent to %r" % (path, location))
        status, headers, body = curl(server, location)
    return status, headers, body


def case_routes(server):
    """Which paths below /Config are the one page template and which are not found; the style sheet is an
    embedded file of its type; a DELETE of a file is refused; a page no extension runs waits for the start
    and never shows its source."""
    project = os.path.join(server.work, "project")
    write(project, "kept.txt", b"kept")
    write(project, "x.min.lua", SOURCE)
    server.start(options=["--requireAuth=0"])

    for path, kind in (("/Config", b"start"), ("/Config/", b"start"), ("/Config/Log", b"log"),
                       ("/Config/Sessions", b"sessions"), ("/Config/Client", b"client"),
                       ("/Config/OrvixSrv", b"domain"), ("/Config/Extensions/OrvixLua", b"domain")):
        def rendered():
            status, headers, body = page(server, path)
            return status == 200 and PAGE_MARK + kind + b'"' in body and \
                headers.get("content-type", "").startswith("text/html")
        # The Lua extension registers its page runner during the start.
        e2e.wait_until(rendered, "%s was never the %s page: %r" % (path, kind, page(server, path)),
                       e2e.PATIENCE_SECONDS)
    for path in ("/Config/log", "/Config/Log/x", "/Config/Extensions/", "/Config/Extensions/Nowhere",
                 "/Config/css/none.css"):
        status, _, body = curl(server, path)
        require(status == 404 and NOT_FOUND_TEXT in body, "%s was answered %d %r" % (path, status, body[:300]))

    status, headers, body = curl(server, "/Config/css/config.css")
    require(status == 200 and headers.get("content-type", "").startswith("text/css") and b"--accent" in body,
            "the style sheet was answered %d %r %r" % (status, headers, body[:100]))
    status, headers, _ = curl(server, "/Config/js/config.js")
    require(status == 200 and "javascript" in headers.get("content-type", ""), "the script was %d %r" %
            (status, headers))

    status, _, body = curl(server, "/x.min.lua")
    require(status == 464 and WAITING_TEXT in body and SOURCE not in body,
            "a page nobody runs was answered %d %r" % (status, body[:300]))

    status, _, body = curl(server, "/kept.txt", "-X", "DELETE")
    require(status == 405 and METHOD_TEXT in body, "DELETE was answered %d %r" % (status, body[:300]))
    require(os.path.exists(os.path.join(project, "kept.txt")), "the DELETE removed the file")
    status, _, body = curl(server, "/kept.txt", "-I")
    require(status == 200, "HEAD was answered %d" % status)
    e2e.stop_cleanly(server)


class Browser:
    """Headless Chromium driven over its DevTools socket: one page target, commands answered by id; `flags` are
    further command line flags for the browser, `environment` its environment when not this process's."""

    def __init__(self, profile, flags=(), environment=None):
        self.profile = profile
        self.flags = list(flags)
        self.environment = environment
        self.process = None
        self.devtools = None
        self.ids = iter(range(1, 1 << 30))

    async def __aenter__(self):
        import websockets

        require(os.access(e2e.CHROMIUM, os.X_OK), e2e.CHROMIUM + " is not installed")
        self.process = subprocess.Popen([e2e.CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                         "--no-default-browser-check", "--remote-debugging-address=127.0.0.1",
                                         "--remote-debugging-port=0", "--user-data-dir=" + self.profile]
                                        + self.flags + ["about:blank"], env=self.environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + e2e.BROWSER_SECONDS
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            require(self.process.poll() is None, "chromium ended with %s" % self.process.returncode)
            require(time.monotonic() < deadline, "chromium opened no DevTools port")
            await asyncio.sleep(0.2)
        with open(port_file) as file:
            port = int(file.readline().strip())
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=e2e.BROWSER_SECONDS) as listing:
            pages = [target for target in json.load(listing) if target.get("type") == "page"]
        require(pages, "chromium has no page")
        self.devtools = await websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None,
                                                 open_timeout=e2e.BROWSER_SECONDS)
        return self

    async def __aexit__(self, *_):
        if self.devtools is not None:
            await self.devtools.close()
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    async def call(self, method, **params):
        message_id = next(self.ids)
        await self.devtools.send(json.dumps({"id": message_id, "method": method, "params": params}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.devtools.recv(), e2e.BROWSER_SECONDS))
            if reply.get("id") == message_id:
                require("error" not in reply, "%s failed: %r" % (method, reply))
                return reply["result"]

    async def evaluate(self, expression):
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")

    async def wait_for(self, expression, what):
        """Until the expression is true in the page; the last value seen goes into the failure."""
        deadline = time.monotonic() + e2e.BROWSER_SECONDS
        seen = None
        while time.monotonic() < deadline:
            seen = await self.evaluate("(() => { try { return %s; } catch (e) { return String(e); } })()" %
                                       expression)
            if seen is True:
                return
            await asyncio.sleep(0.2)
        status = await self.evaluate("(document.getElementById('status') || {}).textContent || ''")
        raise Failure("%s: the page never showed it (saw %r, status %r)" % (what, seen, status))

    async def wait_for_login_form(self, what="the login form"):
        form = "document.querySelector('form#login')"
        # The page's script takes the form over once it has loaded; a click before would post it plainly.
        await self.wait_for("%s !== null && %s.dataset.ready === 'true' && "
                            "document.querySelector('input[name=\"CSRF_TOKEN\"]').value !== ''" % (form, form),
                            what)

    async def submit_login(self, user, password):
        await self.evaluate("(() => { document.getElementById('userName').value = %s; "
                            "document.getElementById('password').value = %s; "
                            "document.querySelector('button[name=\"Log in\"]').click(); })()" %
                            (json.dumps(user), json.dumps(password)))


RENAMED = "Renamed in the browser"
PROJECT_NAME_FIELD = "document.querySelector('input[name=\"PROJECTNAME\"]')"


async def edit_project_name(server, profile):
    async with Browser(profile) as browser:
        url = server.url() + "Config/OrvixSrv"
        await browser.call("Page.navigate", url=url)
        await browser.wait_for("%s !== null && %s.value === %s" % (PROJECT_NAME_FIELD, PROJECT_NAME_FIELD,
                                                                   json.dumps(e2e.PROJECT_NAME)),
                               "PROJECTNAME with its value")
        # Labelled, and reachable by keyboard: the label names the control, the control takes the focus.
        labelled = await browser.evaluate("%s.labels.length === 1 && %s.labels[0].textContent" %
                                          (PROJECT_NAME_FIELD, PROJECT_NAME_FIELD))
        require(labelled == "PROJECTNAME", "the control's label is %r" % labelled)
        renamed = RENAMED
        await browser.evaluate("(() => { const f = %s; f.focus(); f.value = %s; "
                               "f.dispatchEvent(new Event('input', {bubbles: true})); })()" %
                               (PROJECT_NAME_FIELD, json.dumps(renamed)))
        await browser.evaluate("document.querySelector('button[name=\"Save\"]').click()")
        await browser.wait_for("document.getElementById('status').textContent === 'Saved.'", "the save")
        await browser.call("Page.reload")
        await browser.wait_for("%s !== null && %s.value === %s" % (PROJECT_NAME_FIELD, PROJECT_NAME_FIELD,
                                                                   json.dumps(renamed)),
                               "the new PROJECTNAME after a reload")

        await browser.call("Page.navigate", url=server.url() + "Config/Sessions")
        await browser.wait_for("document.querySelectorAll('#sessions tr[data-current=\"true\"]').length === 1",
                               "the browser's own session among the sessions")


def case_browser(server):
    """In Chromium: /Config/OrvixSrv shows PROJECTNAME in a labelled control; a new value, saved with the
    button "Save", is there after a reload and in the server; /Config/Sessions marks the browser's session."""
    import websockets  # noqa: F401

    e2e.set_project_name(server, e2e.PROJECT_NAME)
    server.start(options=["--requireAuth=0"])

    def served():
        status, _, body = page(server, "/Config/OrvixSrv")
        return status == 200 and PAGE_MARK in body
    e2e.wait_until(served, "the configuration page was never served", e2e.PATIENCE_SECONDS)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(edit_project_name(server, profile))
    stored = e2e.ask(server, e2e.PROJECT_NAME_READ)
    require(stored.get("readValue") == RENAMED, "the server holds %r" % stored)
    e2e.stop_cleanly(server)


# The server's settings that the page edits: a scalar, a list written whole, and one whose wrong value the
# server refuses with the field's name.
ORIGINS_BEFORE = ["http://one\\.e2e\\.test", "http://two\\.e2e\\.test", "http://three\\.e2e\\.test"]
ORIGINS_AFTER = ["http://two\\.e2e\\.test"]
EDITED_NAME = "Edited with its list"
# What reads never give out: no field may show them.
EXCLUDED_KEYS = ("CERTIFICATE", "KEY", "TEMPDH", "SELFSIGNEDROOTCA", "SELFSIGNEDROOTCAKEY", "ENDPOINTS")


def field(key):
    return "document.querySelector('form [name=\"%s\"]')" % key


def field_error(key):
    return "document.getElementById('field-%s-error')" % key


async def set_field(browser, key, text):
    await browser.evaluate("(() => { const f = %s; f.value = %s; f.dispatchEvent(new Event('input', {bubbles: "
                           "true})); })()" % (field(key), json.dumps(text)))


async def edit_settings(server, profile, descriptions):
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
        await browser.wait_for("%s !== null && JSON.parse(%s.value).length === %d" %
                               (field("ALLOWED_ORIGINS"), field("ALLOWED_ORIGINS"), len(ORIGINS_BEFORE)),
                               "ALLOWED_ORIGINS as its JSON text")
        # One control per setting, named by its key; the keys reads hide have none.
        names = await browser.evaluate("Array.from(document.querySelectorAll('#fields [name]'), (c) => c.name)")
        require(len(names) == len(set(names)) and "PROJECTNAME" in names and "REQUIREAUTH" in names,
                "the page's controls are %r" % names)
        shown = [key for key in EXCLUDED_KEYS if key in names]
        require(not shown, "the page shows the hidden keys %r" % shown)
        kinds = await browser.evaluate("[%s.tagName, %s.tagName, %s.type]" % (
            field("ALLOWED_ORIGINS"), field("PROJECTNAME"), field("REQUIREAUTH")))
        require(kinds == ["TEXTAREA", "INPUT", "number"], "the controls are %r" % kinds)
        # Each field carries its schema's description, bound to its control for assistive technology.
        for key, description in descriptions.items():
            seen = await browser.evaluate("(() => { const d = document.getElementById('field-%s-description'); "
                                          "return d && %s.getAttribute('aria-describedby').includes(d.id) ? "
                                          "d.textContent : null; })()" % (key, field(key)))
            require(seen == description, "the description of %s reads %r, not %r" % (key, seen, description))

        # A text that is no JSON is refused on the page, before anything is sent, and names its field.
        await set_field(browser, "ALLOWED_ORIGINS", "[\"http://two\\\\.e2e\\\\.test\",")
        await browser.evaluate("document.querySelector('button[name=\"Save\"]').click()")
        await browser.wait_for("!%s.hidden && %s.textContent.startsWith('ALLOWED_ORIGINS: ') && "
                               "%s.getAttribute('aria-invalid') === 'true'" %
                               (field_error("ALLOWED_ORIGINS"), field_error("ALLOWED_ORIGINS"),
                                field("ALLOWED_ORIGINS")), "the JSON error at ALLOWED_ORIGINS")

        # A value out of the schema's range: the server's refusal is shown at its field and names it.
        await set_field(browser, "ALLOWED_ORIGINS", json.dumps(ORIGINS_BEFORE))
        await set_field(browser, "REQUIREAUTH", "5")
        await browser.evaluate("document.querySelector('button[name=\"Save\"]').click()")
        await browser.wait_for("!%s.hidden && /^REQUIREAUTH: Error 1538 .*REQUIREAUTH/.test(%s.textContent) && "
                               "document.getElementById('status').textContent.includes('REQUIREAUTH')" %
                               (field_error("REQUIREAUTH"), field_error("REQUIREAUTH")),
                               "the range error at REQUIREAUTH naming it")
        error = await browser.evaluate("%s.textContent" % field_error("REQUIREAUTH"))
        print("a wrong REQUIREAUTH reads %r" % error)

        # A scalar and a shorter list saved together: the list shrinks, the scalar changes.
        await set_field(browser, "REQUIREAUTH", "0")
        await set_field(browser, "PROJECTNAME", EDITED_NAME)
        await set_field(browser, "ALLOWED_ORIGINS", json.dumps(ORIGINS_AFTER, indent=2))
        await browser.evaluate("document.querySelector('button[name=\"Save\"]').click()")
        await browser.wait_for("document.getElementById('status').textContent === 'Saved.'", "the save")
        await browser.call("Page.reload")
        await browser.wait_for("%s !== null && JSON.stringify(JSON.parse(%s.value)) === %s && %s.value === %s" %
                               (field("ALLOWED_ORIGINS"), field("ALLOWED_ORIGINS"),
                                json.dumps(json.dumps(ORIGINS_AFTER, separators=(",", ":"))),
                                field("PROJECTNAME"), json.dumps(EDITED_NAME)),
                               "the shorter list and the new name after a reload")


def case_config_fields(server):
    """In Chromium on /Config/OrvixSrv: one control per setting named by its key, none for the keys reads
    hide; each with its schema's description; a list as its JSON text; a text that is no JSON and a value the
    schema refuses each shown at their field, naming it; a scalar and a shortened list saved at once, the
    list holding only what the text kept."""
    import websockets  # noqa: F401

    server.start(options=["--requireAuth=0"])
    e2e.events_once_started(server)

    async def prepare():
        client = await e2e.connect(server)
        await client.write("ALLOWED_ORIGINS", ORIGINS_BEFORE)
        descriptions = {}
        for key in ("ALLOWED_ORIGINS", "PROJECTNAME", "REQUIREAUTH"):
            answer = await client.ask("ReadWrite", [{"symbol": "GetSchema",
                                                     "writeValue": {"symbol": "OrvixSrv.Config::" + key}}])
            schema = answer["commands"][0].get("readValue") or {}
            require(schema.get("description"), "the schema of %s has no description: %r" % (key, answer))
            descriptions[key] = schema["description"]
        return descriptions
    descriptions = asyncio.run(prepare())

    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(edit_settings(server, profile, descriptions))

    def read(key):
        return e2e.ask(server, {"requestType": "ReadWrite", "commands": [{"symbol": "OrvixSrv.Config::" + key}]})
    for key, expected in (("ALLOWED_ORIGINS", ORIGINS_AFTER), ("PROJECTNAME", EDITED_NAME), ("REQUIREAUTH", 0)):
        stored = read(key).get("readValue")
        require(stored == expected, "the server holds %s = %r, not %r" % (key, stored, expected))
    e2e.stop_cleanly(server)


# An alarm of a client's own domain, waiting for its confirmation, and a second one raised while the log
# page is open.
PLANT = "E2E_PLANT"


def plant_alarm(name, number, received):
    return {"name": name, "domain": PLANT, "payloadType": 1, "timeReceived": received,
            "payload": {"name": name, "domain": PLANT, "severity": 3, "id": number, "alarmState": 0,
                        "confirmationState": 2, "isActive": True, "timeRaised": received}}


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


LOG_TABLE = ("Array.from(document.querySelectorAll('#log tbody tr'), (row) => ({name: row.dataset.name, "
             "time: row.cells[0].textContent, dateTime: row.cells[0].querySelector('time') ? "
             "row.cells[0].querySelector('time').dateTime : '', severity: row.cells[1].textContent, "
             "domain: row.cells[2].textContent, text: row.cells[3].textContent, state: row.cells[4].textContent, "
             "confirm: !!row.querySelector('button[name=\"Confirm\"]')}))")
SHOWN_TIME = r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$"


async def watch_log(server, client, profile, started_text):
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Config/Log")
        await browser.wait_for("(%s).some((row) => row.name === 'E2E_TANK_LEVEL' && row.confirm)" % LOG_TABLE,
                               "the waiting alarm with its Confirm button")
        rows = await browser.evaluate(LOG_TABLE)
        started = [row for row in rows if row["name"] == "START_SRV"]
        require(started and started[0]["text"] == started_text and started[0]["severity"] == "Info" and
                started[0]["domain"] == "OrvixSrv" and re.match(SHOWN_TIME, started[0]["time"]) and
                started[0]["dateTime"], "the server's start reads %r (expected the text %r)" %
                (started, started_text))
        tank = [row for row in rows if row["name"] == "E2E_TANK_LEVEL"][0]
        require(tank["severity"] == "Error" and tank["domain"] == PLANT and "awaiting confirmation" in
                tank["state"] and tank["state"].startswith("Raised"), "the alarm reads %r" % tank)

        # A new alarm appears while the page stays loaded: the mark set now would be gone after a reload.
        await browser.evaluate("window.e2eStayed = true")
        answer = await client.ask("ReadWrite", [{"symbol": "CreateEvent", "version": 1,
                                                 "writeValue": plant_alarm("E2E_PUMP_STOPPED", 8, now_text())}])
        require(not e2e.errors_of(answer), "the second alarm was refused: %r" % answer)
        await browser.wait_for("window.e2eStayed === true && (%s).some((row) => row.name === 'E2E_PUMP_STOPPED')"
                               % LOG_TABLE, "the new alarm without a reload")

        # Confirmed from the page: the row's state says so and its button is gone.
        await browser.evaluate("(() => { const row = Array.from(document.querySelectorAll('#log tbody tr'))"
                               ".find((r) => r.dataset.name === 'E2E_TANK_LEVEL'); "
                               "row.querySelector('button[name=\"Confirm\"]').click(); })()")
        await browser.wait_for("(%s).some((row) => row.name === 'E2E_TANK_LEVEL' && !row.confirm && "
                               "row.state.includes('confirmed 20'))" % LOG_TABLE, "the confirmed alarm")
        rows = await browser.evaluate(LOG_TABLE)
        require([row["name"] for row in rows].count("E2E_TANK_LEVEL") == 1,
                "the confirmed alarm stands in more than one row: %r" % rows)
        pump = [row for row in rows if row["name"] == "E2E_PUMP_STOPPED"][0]
        require(pump["confirm"], "the other alarm lost its Confirm button: %r" % pump)


def case_log_page(server):
    """In Chromium on /Config/Log: the server's events with their texts, local times and severities; a
    client's alarm with its state and a Confirm button; an alarm raised while the page is open appears
    without a reload; Confirm confirms the alarm in the log, in its own row; the CSV and HTML downloads carry
    texts for their captions, severities and title."""
    import websockets  # noqa: F401

    server.start(options=["--requireAuth=0"])
    e2e.events_once_started(server)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)

    async def run():
        client = await e2e.connect(server)
        answer = await client.ask("ReadWrite", [{"symbol": "CreateEvent", "version": 1,
                                                 "writeValue": plant_alarm("E2E_TANK_LEVEL", 7, now_text())}])
        require(not e2e.errors_of(answer), "the alarm was refused: %r" % answer)
        started = await client.events("START_SRV")
        require(started, "the log holds no START_SRV")
        await watch_log(server, client, profile, started[0]["localizedString"])
        deadline = time.monotonic() + e2e.PATIENCE_SECONDS
        while True:
            stored = await client.events("E2E_TANK_LEVEL")
            if len(stored) == 1 and stored[0]["payload"].get("confirmationState") == 3:
                break
            require(time.monotonic() < deadline, "the log holds the alarm as %r" % stored)
            await asyncio.sleep(0.2)
        require(stored[0]["payload"].get("timeConfirmed"), "the confirmed alarm has no time: %r" % stored)
    asyncio.run(run())

    # The page's downloads speak the same language: captions, severities and the title are texts, not names.
    status, _, body = curl(server, "/Export/Log?format=CSV")
    lines = body.decode("utf-8").split("\r\n")
    require(status == 200 and lines[0] == "Time,Severity,Domain,Event" and
            any(",Error,%s,\"E2E_TANK_LEVEL\"" % PLANT in line for line in lines[1:]) and
            any(",Info,OrvixSrv,\"The server " in line for line in lines[1:]),
            "the CSV export was %d %r" % (status, lines[:4]))
    status, _, body = curl(server, "/Export/Log?format=HTML")
    page_text = html.unescape(body.decode("utf-8"))
    require(status == 200 and "<title>Event log</title>" in page_text and '<th scope="col">Time</th>' in page_text
            and "LOG_TIME" not in page_text and "SEVERITY" not in page_text,
            "the HTML export was %d %r" % (status, page_text[:600]))
    e2e.stop_cleanly(server)


LOG_ROWS = "Array.from(document.querySelectorAll('#log tbody tr'), (row) => row.dataset.name)"


async def log_page_on_full_disk(server, held, profile):
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Config/Log")
        await browser.wait_for_login_form()
        await browser.submit_login(e2e.ADMINISTRATOR, e2e.ADMIN_PASSWORD)
        await browser.wait_for("(() => { const names = %s; return names.filter((name) => name === 'AUTH_FAILED')"
                               ".length === %d && names.includes('EVENTS_NOT_WRITTEN'); })()" %
                               (LOG_ROWS, len(held.users)),
                               "the %d failed logins and the notice on /Config/Log" % len(held.users))
        shown = await browser.evaluate(LOG_ROWS)
        print("/Config/Log on the full disk shows %d rows, %d of them AUTH_FAILED" %
              (len(shown), shown.count("AUTH_FAILED")))


def case_log_full_disk(server):
    """On the full disk, after the administrator's login in Chromium, /Config/Log shows the failed logins and
    the logger's notice that the logger holds, before the disk has room (the harness's full-disk case)."""
    import websockets  # noqa: F401

    # Guests may read no file, so that the page asks for the login.
    profile = tempfile.mkdtemp(prefix="chromium-")
    try:
        e2e.case_logger_full_disk(server, lambda running, held: log_page_on_full_disk(running, held, profile),
                                  ("USERGROUPS::__SystemGuests::FILEACCESS=0",))
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def main():
    e2e.CASES["config_routes"] = case_routes
    e2e.CASES["config_browser"] = case_browser
    e2e.CASES["config_log_full_disk"] = case_log_full_disk
    e2e.CASES["config_fields"] = case_config_fields
    e2e.CASES["config_log_page"] = case_log_page
    # Its working directory is a small file system of its own, as the harness's full-disk case has.
    e2e.SMALL_DISK_CASES += ("config_log_full_disk",)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
