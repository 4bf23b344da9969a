#!/usr/bin/python3
"""The operator's first hour with the real program, walked in headless Chromium over its DevTools socket from a
fresh data folder that requires a login of every client (REQUIREAUTH 2), in a network namespace of the test's
own (unshare -rn) whose veth pair of server_e2e.py stands for the plant network: 10.200.0.1 is the server's
address there, and a browser that opens it is a client of another machine.

first_hour, step by step, each step checking the page's text and saving a screenshot into the case's working
directory (screenshots/, kept with the rest of it when the case fails):

 1. The login page of the fresh server offers the first user; the administrator's password is set there and
    the browser lands on "/", logged in.
 2. The user page adds an operator account (name, password, group) and lists it.
 3. The server's configuration page: a scalar (PROJECTNAME) saved; a wrong value (REQUIREAUTH 5) refused with
    an error that names its field; ENDPOINTS, left out of reads, has no field: a script adds an https endpoint
    on the plant network's address with the command "Add".
 4. The root certificate downloaded from /ExportCertificate in the administrator's browser verifies the new
    endpoint with curl --cacert and openssl s_client -verify_return_error; a second Chromium, whose NSS
    database trusts that root alone, opens the endpoint as the operator's PC would.
 5. That remote browser, a guest, is sent to the login page; its login is refused with a readable text that
    names the origin and ALLOWED_ORIGINS; once the administrator lists the origin there on the configuration
    page (the list saved whole: an origin listed and taken out again is gone after a reload), the operator
    logs in at /Login?Location=%2F, lands on "/", and the panel shows the project name and follows its change.
 6. A script logs in over the WebSocket and raises an alarm with CreateEvent 2.0 (a text payloadType is
    refused by name); the log page shows times, severities and texts, the new alarm appears without a reload,
    and its Confirm button confirms it, which the event list keeps.
 7. The log's exports (CSV, HTML, JSON) carry the English texts of their captions, severities and title.
 8. /Logout brings both browsers back to the login page.

Without the right to make a namespace the case exits 77, which CTest counts as skipped; a tool the case needs
that is missing fails it.

    first_hour_e2e.py --program PATH --project DIR first_hour
"""

import asyncio
import base64
import html as markup
import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from config_pages_e2e import Browser  # noqa: E402
from first_user_e2e import FIRST_FORM, LOGIN_FORM, fill_first_user  # noqa: E402
from login_e2e import login, succeed  # noqa: E402
from login_pages_e2e import SHOWN  # noqa: E402
from other_machines_e2e import (PEM_BLOCK, curl_with_root, s_client_with_root, trusting_environment,  # noqa: E402
                                wait_for)
from server_e2e import ADMINISTRATOR, SERVER_ADDRESS, errors_of, require  # noqa: E402

LANGUAGE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "OrvixSrv.Language.en.json")
WINDOW = "--window-size=1280,1000"
PAGE_TEXT = "document.body ? document.body.innerText : ''"
ADMIN_PASSWORD = "Hx4-first-hour-admin-Vb7"
OPERATOR = "line3-operator"
OPERATOR_PASSWORD = "Op5-first-hour-line3-Qm2"
OPERATOR_GROUP = "__SystemUsers"
PROJECT_NAME = "Line 3 panel"
RENAMED = "Line 3 panel, shift B"
# An origin listed once and taken out again.
OTHER_ORIGIN = "https://old-panel\\.invalid"
REFUSED_RANGE = 1538
ALARM_DOMAIN = "Line3"
ALARM_NAME = "LINE3_OVERHEAT"
# An alarm as a script raises it with CreateEvent 2.0: no times, the server stamps them; it waits for a
# confirmation.
ALARM = {"name": ALARM_NAME, "domain": ALARM_DOMAIN, "payloadType": 1,
         "payload": {"name": ALARM_NAME, "domain": ALARM_DOMAIN, "id": 31, "severity": 3, "confirmationState": 2,
                     "params": {"0": "92 C"}}}
CONFIRMED = 3
# The log entry of an endpoint that could not be started.
NOT_STARTED = "EXCEPTION_STARTING_WEBSERVER"
STARTED = "START_WEBSRV"
INVALID_PARAMETER = 269
LOG_ROWS = ("Array.from(document.querySelectorAll('#log tbody tr'), (row) => ({time: row.cells[0].textContent, "
            "severity: row.cells[1].textContent, domain: row.cells[2].textContent, text: row.cells[3].textContent, "
            "state: row.cells[4].textContent, confirm: row.querySelector('button[name=\"Confirm\"]') !== null}))")
ALARM_ROWS = "%s.filter((row) => row.domain === %s)" % (LOG_ROWS, json.dumps(ALARM_DOMAIN))
SHOWN_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def english_texts():
    with open(LANGUAGE_FILE, encoding="utf-8") as file:
        return json.load(file)["localizedText"]


async def until(browser, expression, what):
    """The browser's wait for the expression, with the page's text in its failure."""
    try:
        await browser.wait_for(expression, what)
    except e2e.Failure as failure:
        raise e2e.Failure("%s\nthe page at %s reads: %r" % (failure, await browser.evaluate("location.href"),
                                                          await browser.evaluate(PAGE_TEXT)))


class Walk:
    """The steps' screenshots, numbered in the order taken, in the case's working directory."""

    def __init__(self, server):
        self.server = server
        self.folder = os.path.join(server.work, "screenshots")
        os.makedirs(self.folder)
        self.taken = []

    async def step(self, browser, name, *texts):
        """The page's text holds each of `texts` (waited for); then its screenshot is saved."""
        wanted = " && ".join("(%s).includes(%s)" % (PAGE_TEXT, json.dumps(text)) for text in texts) or "true"
        await until(browser, wanted, "step %s: the page's text with %r" % (name, texts))
        shot = await browser.call("Page.captureScreenshot", format="png")
        picture = base64.b64decode(shot["data"])
        require(picture.startswith(b"\x89PNG"), "step %s: the screenshot is no PNG" % name)
        path = os.path.join(self.folder, "%02d-%s.png" % (len(self.taken) + 1, name))
        with open(path, "wb") as file:
            file.write(picture)
        self.taken.append(path)


async def fetched(browser, path):
    """A GET of the page's own session: status, content type, disposition and text."""
    expression = ("fetch(%s, {credentials: 'same-origin'}).then(async (answer) => ({status: answer.status, "
                  "type: answer.headers.get('Content-Type') || '', "
                  "disposition: answer.headers.get('Content-Disposition') || '', text: await answer.text()}))"
                  % json.dumps(path))
    result = await browser.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
    return result["result"].get("value") or {}


async def set_control(browser, name, text):
    """The control named by the key gets the text as a user's input."""
    await browser.evaluate("(() => { const f = document.querySelector('form [name=%s]'); f.focus(); f.value = %s; "
                           "f.dispatchEvent(new Event('input', {bubbles: true})); })()" % (json.dumps(name),
                                                                                         json.dumps(text)))


async def save(browser):
    await browser.evaluate("document.getElementById('status').textContent = ''")
    await browser.evaluate("document.querySelector('button[name=\"Save\"]').click()")


async def settings_page(browser, server):
    field = "document.querySelector('form [name=\"PROJECTNAME\"]')"
    await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
    await until(browser, "%s !== null" % field, "the server's configuration page with its fields")


async def first_administrator(walk, admin):
    server = walk.server
    await admin.call("Page.navigate", url=server.url() + "Login")
    await until(admin, "%s !== null && %s.dataset.ready === 'true' && "
                "document.querySelector('input[name=\"CSRF_TOKEN\"]').value !== ''" % (FIRST_FORM, FIRST_FORM),
                "the form for the first user on the login page of a fresh server")
    await walk.step(admin, "first-user", "Create the first user")
    named = await admin.evaluate("document.getElementById('userName').value")
    require(named == ADMINISTRATOR, "the first user's form names %r" % named)
    await admin.evaluate(fill_first_user(ADMIN_PASSWORD, ADMIN_PASSWORD))
    await until(admin, "location.pathname === '/' && %s === null && document.getElementById('value') !== null"
                % FIRST_FORM, "the start page after the first user's creation")
    await walk.step(admin, "landed-as-administrator")


async def add_operator(walk, admin):
    server = walk.server
    await admin.call("Page.navigate", url=server.url() + "Config/Users")
    await until(admin, "(document.getElementById('users') || {dataset: {}}).dataset.ready === 'true' && "
                "Array.from(document.getElementById('newGroup').options, (o) => o.value).includes(%s)"
                % json.dumps(OPERATOR_GROUP), "the user page with its groups")
    await admin.evaluate("(() => { document.getElementById('newUserName').value = %s; "
                         "document.getElementById('newPassword').value = %s; "
                         "document.getElementById('newGroup').value = %s; "
                         "document.querySelector('button[name=\"Add user\"]').click(); })()" %
                         (json.dumps(OPERATOR), json.dumps(OPERATOR_PASSWORD), json.dumps(OPERATOR_GROUP)))
    row = "document.querySelector('#accounts tr[data-user=%s]')" % json.dumps(OPERATOR)
    await until(admin, "%s !== null && %s.cells[1].textContent === %s" % (row, row, json.dumps(OPERATOR_GROUP)),
                "the new account listed with its group")
    await walk.step(admin, "operator-added", "The account %s was added to the group %s." % (OPERATOR, OPERATOR_GROUP),
                    OPERATOR)


async def edit_settings(walk, admin):
    await settings_page(admin, walk.server)
    # A scalar.
    await set_control(admin, "PROJECTNAME", PROJECT_NAME)
    await save(admin)
    await until(admin, "document.getElementById('status').textContent === 'Saved.'", "the project name saved")
    await walk.step(admin, "scalar-saved", "Saved.")

    # A wrong value: its error names the field, beside the field and in the page's status.
    await set_control(admin, "REQUIREAUTH", "5")
    await save(admin)
    problem = "document.getElementById('field-REQUIREAUTH-error')"
    await until(admin, "%s !== null && !%s.hidden && %s.textContent.startsWith('REQUIREAUTH: Error %d')"
                % (problem, problem, problem, REFUSED_RANGE), "the refusal beside REQUIREAUTH")
    await walk.step(admin, "wrong-value-named", "REQUIREAUTH: Error %d" % REFUSED_RANGE)
    shown = await admin.evaluate("document.getElementById('status').textContent")
    require(shown.startswith("REQUIREAUTH:"), "the page's status names no field: %r" % shown)
    await set_control(admin, "REQUIREAUTH", "2")

    # ENDPOINTS is left out of reads: no field shows it, and the endpoint is added by a script below.
    await admin.call("Page.reload")
    await until(admin, "document.querySelector('form [name=\"PROJECTNAME\"]') !== null && "
                "document.querySelector('form [name=\"PROJECTNAME\"]').value === %s" % json.dumps(PROJECT_NAME),
                "the saved project name after a reload")
    require(await admin.evaluate("document.querySelector('form [name=\"ENDPOINTS\"]') === null"),
            "ENDPOINTS, which reads leave out, has a field")
    stored = await admin.evaluate("document.querySelector('form [name=\"REQUIREAUTH\"]').value")
    require(stored == "2", "REQUIREAUTH reads %r after the refusal" % stored)


async def download_root(walk, admin):
    """The certificate download in the administrator's browser, kept as a file."""
    answer = await fetched(admin, "/ExportCertificate")
    require(answer.get("status") == 200 and answer.get("type") == "application/x-pem-file",
            "/ExportCertificate answered %r" % {key: answer.get(key) for key in ("status", "type", "disposition")})
    text = answer.get("text", "").encode()
    require(text.startswith(PEM_BLOCK) and b"PRIVATE KEY" not in text, "/ExportCertificate gave %r" % text[:200])
    path = os.path.join(walk.server.work, "root.cer")
    with open(path, "wb") as file:
        file.write(text)
    return path


def verify_endpoint(root, port):
    # The endpoint listens once it is saved; until its certificate names the address, curl refuses it.
    wait_for(lambda: curl_with_root(root, SERVER_ADDRESS, port), lambda outcome: outcome[0] == 0 and
             outcome[1].isdigit(), "curl --cacert never verified https://%s:%d" % (SERVER_ADDRESS, port))
    code, said = s_client_with_root(root, SERVER_ADDRESS, port)
    require(code == 0 and "Verify return code: 0 (ok)" in said, "openssl s_client: %d\n%s" % (code, said[-2000:]))


async def remote_guest_refused(walk, remote, origin):
    await remote.call("Page.navigate", url=origin + "/")
    await remote.wait_for_login_form("the login page for the remote guest")
    where = await remote.evaluate("location.origin + location.pathname")
    require(where == origin + "/", "the remote browser shows %r" % where)
    await walk.step(remote, "remote-guest-login", "Log in", "User name", "Password")
    await remote.submit_login(OPERATOR, OPERATOR_PASSWORD)
    await until(remote, "document.getElementById('status').textContent.includes('Disallowed Origin')",
                "the origin's refusal on the login page")
    await walk.step(remote, "origin-refused", "Disallowed Origin", origin, "ALLOWED_ORIGINS")
    require("Unexpected token" not in await remote.evaluate(PAGE_TEXT), "the refusal was read as JSON")


async def allow_origin(walk, admin, origin):
    # First with a second origin that is then taken out again: the list the page saves is the one it shows.
    allowed = [re.escape(origin)]
    field = "document.querySelector('form [name=\"ALLOWED_ORIGINS\"]')"
    for listed in (allowed + [OTHER_ORIGIN], allowed):
        await settings_page(admin, walk.server)
        await set_control(admin, "ALLOWED_ORIGINS", json.dumps(listed))
        await save(admin)
        await until(admin, "document.getElementById('status').textContent === 'Saved.'", "ALLOWED_ORIGINS saved")
        await admin.call("Page.reload")
        await until(admin, "%s !== null && JSON.stringify(JSON.parse(%s.value)) === %s" %
                    (field, field, json.dumps(json.dumps(listed, separators=(",", ":")))),
                    "ALLOWED_ORIGINS reads %r after a reload" % listed)
    await walk.step(admin, "origin-allowed", "ALLOWED_ORIGINS")


async def remote_login(walk, remote, origin, script):
    await remote.call("Page.navigate", url=origin + "/Login?Location=%2F")
    await remote.wait_for_login_form("the login page at /Login for the remote operator")
    await remote.submit_login(OPERATOR, OPERATOR_PASSWORD)
    await until(remote, "location.pathname === '/' && %s === null && %s === %s" %
                (LOGIN_FORM, SHOWN, json.dumps(PROJECT_NAME)), "the panel with the project name")
    await walk.step(remote, "remote-panel", PROJECT_NAME)
    # The panel is live: the project name changed elsewhere shows without a reload.
    await remote.evaluate("window.walkMark = 'unchanged page'")
    await succeed(script, [{"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": RENAMED}])
    await until(remote, "%s === %s && window.walkMark === 'unchanged page'" % (SHOWN, json.dumps(RENAMED)),
                "the new project name on the panel")
    await walk.step(remote, "remote-panel-live", RENAMED)


async def script_client(server):
    """A script's connection, logged in as the administrator with the Login command."""
    client = await e2e.connect(server)
    answer = await client.ask("ReadWrite", [login(ADMINISTRATOR, ADMIN_PASSWORD)])
    require(not errors_of(answer), "the script's login failed: %r" % answer)
    return client


def create_event(version, event):
    return {"symbol": "CreateEvent", "version": version, "writeValue": event, "commandOptions": ["SendErrorMessage"]}


async def listed(script, name):
    answer = await script.ask("ReadWrite", [{"symbol": "OrvixSqliteLogger.ListEvents", "limit": 100,
                                             "filter": [{"path": "name", "comparator": "==", "value": name}]}])
    require(not errors_of(answer), "ListEvents failed: %r" % answer)
    return answer["commands"][0].get("readValue") or []


async def endpoint_started_once(script, where):
    started = []
    deadline = time.monotonic() + e2e.PATIENCE_SECONDS
    while not started:
        require(time.monotonic() < deadline, "the log never told that %s listens" % where)
        started = [event for event in await listed(script, STARTED) if where in event.get("localizedString", "")]
        await asyncio.sleep(0.2)
    failed = await listed(script, NOT_STARTED)
    require(len(started) == 1 and not failed, "%s started %d times, and failed %r" % (where, len(started), failed))


async def log_page(walk, admin, script, texts):
    await admin.call("Page.navigate", url=walk.server.url() + "Config/Log")
    # The administrator's own login is there with its text, a time of this year and a severity.
    login_text = texts["LOGIN_LOG"].split("{userName}")
    logged_in = ("%s.some((row) => row.text.includes(%s) && row.text.startsWith(%s) && row.text.endsWith(%s))" %
                 (LOG_ROWS, json.dumps(ADMINISTRATOR), json.dumps(login_text[0]), json.dumps(login_text[-1])))
    await until(admin, logged_in, "the administrator's login with its text on the log page")
    rows = await admin.evaluate(LOG_ROWS)
    severities = {texts["SEVERITY%s" % level] for level in ("m1", "0", "1", "2", "3", "4")}
    for row in rows:
        require(SHOWN_TIME.match(row["time"]) and not row["time"].startswith("1970"), "a row's time: %r" % row)
        require(row["severity"] in severities, "a row's severity: %r" % row)
        require(row["text"] and not re.fullmatch(r"[A-Z0-9_]+", row["text"]), "a row without its text: %r" % row)
    await walk.step(admin, "log-page", login_text[-1].strip())

    # An alarm raised by the script shows up on the open page; the page is not loaded again for it.
    await admin.evaluate("window.walkMark = 'unchanged page'")
    as_text = await script.ask("ReadWrite", [create_event(2.0, dict(ALARM, payloadType="Alarm"))])
    refusal = (as_text["commands"][0].get("error") if as_text.get("commands") else as_text.get("error")) or {}
    require(refusal.get("code") == INVALID_PARAMETER and "payloadType" in refusal.get("reason", ""),
            "a text payloadType was answered %r" % as_text)
    await succeed(script, [create_event(2.0, ALARM)])
    await until(admin, "(() => { const rows = %s; return rows.length === 1 && rows[0].confirm; })() && "
                "window.walkMark === 'unchanged page'" % ALARM_ROWS, "the new alarm with its Confirm button")
    alarm = (await admin.evaluate(ALARM_ROWS))[0]
    require(alarm["severity"] == texts["SEVERITY3"] and SHOWN_TIME.match(alarm["time"]),
            "the alarm's row: %r" % alarm)
    await walk.step(admin, "alarm-raised", ALARM_DOMAIN, "Confirm")

    await admin.evaluate("(() => { const row = Array.from(document.querySelectorAll('#log tbody tr')).find("
                         "(r) => r.cells[2].textContent === %s); row.querySelector('button[name=\"Confirm\"]')"
                         ".click(); })()" % json.dumps(ALARM_DOMAIN))
    await until(admin, "(() => { const rows = %s; return rows.length === 1 && !rows[0].confirm && "
                "/confirmed/i.test(rows[0].state); })()" % ALARM_ROWS, "the alarm confirmed on the log page")
    await walk.step(admin, "alarm-confirmed", "Confirmed")
    stored = await listed(script, ALARM_NAME)
    require(len(stored) == 1 and (stored[0].get("payload") or {}).get("confirmationState") == CONFIRMED and
            (stored[0].get("payload") or {}).get("timeConfirmed"), "the event list keeps %r" % stored)


async def exports(walk, admin, texts):
    captions = [texts[name] for name in ("LOG_TIME", "LOG_SEVERITY", "LOG_DOMAIN", "LOG_TEXT")]
    csv = await fetched(admin, "/Export/Log?format=CSV")
    require(csv.get("status") == 200 and csv.get("disposition") == 'attachment; filename="Log.csv"',
            "the CSV export: %r" % {key: csv.get(key) for key in ("status", "type", "disposition")})
    lines = csv["text"].split("\r\n")
    require(lines[0] == ",".join(captions), "the CSV's captions: %r" % lines[0])
    require(any(",%s,%s," % (texts["SEVERITY3"], ALARM_DOMAIN) in line for line in lines[1:]),
            "the CSV has no line of the alarm with its severity's text: %r" % lines[:20])
    html = await fetched(admin, "/Export/Log?format=HTML")
    require(html.get("status") == 200 and html.get("disposition") == 'attachment; filename="Log.html"',
            "the HTML export: %r" % {key: html.get(key) for key in ("status", "type", "disposition")})
    # The page escapes every character of its texts that is not a letter or a digit.
    shown = markup.unescape(html["text"])
    for text in [texts["EXPORT_LOG_TITLE"], texts["SEVERITY3"]] + captions:
        require(text in shown, "the HTML export lacks %r: %r" % (text, shown[:1500]))
    exported = await fetched(admin, "/Export/Log")
    require(exported.get("status") == 200 and exported.get("disposition") == 'attachment; filename="Log.json"' and
            ALARM_NAME in exported.get("text", ""), "the JSON export: %r" % {key: exported.get(key) for key in
                                                                            ("status", "type", "disposition")})
    # The HTML export shown as the browser would show the downloaded file.
    await admin.evaluate("(() => { const frame = document.createElement('iframe'); frame.id = 'exported'; "
                         "frame.style.cssText = 'width: 100%%; height: 600px'; frame.srcdoc = %s; "
                         "document.body.prepend(frame); })()" % json.dumps(html["text"]))
    frame = "document.getElementById('exported').contentDocument"
    await until(admin, "%s !== null && %s.body !== null && %s.body.innerText.includes(%s)" %
                (frame, frame, frame, json.dumps(texts["EXPORT_LOG_TITLE"])), "the HTML export shown")
    await walk.step(admin, "export-html")


async def logged_out(walk, browser, origin, name):
    await browser.call("Page.navigate", url=origin + "/Logout")
    await until(browser, "%s !== null && %s.dataset.ready === 'true' && location.pathname === '/'" %
                (LOGIN_FORM, LOGIN_FORM), "the login page after the logout")
    await walk.step(browser, name, "Log in")


async def first_hour(walk):
    server = walk.server
    texts = english_texts()
    tls_port = e2e.free_port()
    origin = "https://%s:%d" % (SERVER_ADDRESS, tls_port)
    async with Browser(tempfile.mkdtemp(prefix="chromium-", dir=server.work), [WINDOW]) as admin:
        await first_administrator(walk, admin)
        await add_operator(walk, admin)
        await edit_settings(walk, admin)
        script = await script_client(server)
        try:
            # The endpoint on the plant network's address, added by a script as the README shows.
            await succeed(script, [{"symbol": "OrvixSrv.Config::ENDPOINTS", "writeValue": [origin],
                                    "commandOptions": ["Add", "SendErrorMessage"]}])
            root = await download_root(walk, admin)
            verify_endpoint(root, tls_port)
            # The endpoint started once, with the new certificate: not first with the one of before and then
            # again, which could find its port still taken.
            await endpoint_started_once(script, "%s:%d" % (SERVER_ADDRESS, tls_port))
            async with Browser(tempfile.mkdtemp(prefix="chromium-", dir=server.work), [WINDOW],
                               environment=trusting_environment(server.work, root)) as remote:
                await remote_guest_refused(walk, remote, origin)
                await allow_origin(walk, admin, origin)
                await remote_login(walk, remote, origin, script)
                await log_page(walk, admin, script, texts)
                await exports(walk, admin, texts)
                await logged_out(walk, remote, origin, "remote-logged-out")
            await logged_out(walk, admin, server.url().rstrip("/"), "logged-out")
        finally:
            await script.connection.close()


def case_first_hour(server):
    """The walk of the module's text, each step with its screenshot."""
    import websockets  # noqa: F401

    server.start(options=["--requireAuth=2"])
    walk = Walk(server)
    try:
        asyncio.run(first_hour(walk))
    finally:
        print("screenshots: %s" % ", ".join(os.path.basename(path) for path in walk.taken))
    e2e.stop_cleanly(server)


def main():
    # The walk runs in a network namespace of its own, made by the harness's entry.
    e2e.CASES["first_hour"] = case_first_hour
    e2e.NAMESPACE_CASES += ("first_hour",)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
