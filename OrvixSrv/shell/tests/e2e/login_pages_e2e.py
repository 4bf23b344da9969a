#!/usr/bin/python3
"""The login pages of the real program with a login required of every client (the harness of server_e2e.py,
one server start per case):

- login_pages: curl with a cookie jar posts the login form (without its token, with a wrong one, with the
  right one), downloads the configuration and the log, follows /Logout and its safe redirects; then headless
  Chromium over its DevTools socket opens /Config/OrvixSrv, gets the login page, logs in with the form, sees
  the configuration page, follows /Logout and sees the login page again.
- guest_files: a client that has not logged in gets the login page for every project file and for
  /Config/OrvixSrv, while the login page's own resources load; the guests' group's FILES makes a file public.
- user_page: a plain user logs in in Chromium and the sample page shows the project name, and the new one
  when the administrator changes it, reading nothing of the server's configuration.
- stored_guests: a storage written by the version before, whose guests' group still holds that version's
  default (read every file), is upgraded at the start: guests read no file.

    login_pages_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import json
import os
import re
import sqlite3
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from config_pages_e2e import PAGE_MARK, Browser  # noqa: E402
from files_e2e import curl, write  # noqa: E402
from login_e2e import ADMIN_PASSWORD, administrator, login, start_logging_in, succeed  # noqa: E402
from server_e2e import ADMINISTRATOR, require  # noqa: E402

LOGIN_MARK = b'data-page="login"'
SECRET_KEYS = ("CERTIFICATE", "KEY", "TEMPDH", "SELFSIGNEDROOTCA", "SELFSIGNEDROOTCAKEY", "ENDPOINTS", "KEYPASSWORD")
TOKEN = re.compile(rb'name="CSRF_TOKEN" value="([0-9a-f]*)"')


def page(server, path, jar):
    """A page as the browser gets it: a page without its diagnostics content sends the browser there once."""
    status, headers, body = curl(server, path, "-c", jar, "-b", jar)
    if status == 302 and headers.get("location", "").startswith(path):
        status, headers, body = curl(server, headers["location"], "-c", jar, "-b", jar)
    return status, body


def login_form(server, jar):
    """The login page a caller without login gets for a configuration page, and its CSRF token."""
    status, body = page(server, "/Config/OrvixSrv", jar)
    if status != 200 or LOGIN_MARK not in body:
        return None
    found = TOKEN.search(body)
    return found.group(1).decode() if found else None


def post_login(server, jar, **fields):
    status, headers, body = curl(server, "/Login", "-c", jar, "-b", jar, "--data", urllib.parse.urlencode(fields))
    try:
        answer = json.loads(body)
    except ValueError:
        raise e2e.Failure("the login answered %d %r" % (status, body[:300]))
    return status, headers, answer


def logins_with_curl(server):
    jar = os.path.join(server.work, "cookies.txt")
    tokens = []
    e2e.wait_until(lambda: tokens.append(login_form(server, jar)) or tokens[-1],
                   "the login page was never served: %r" % (curl(server, "/Config/OrvixSrv")[2][:300],),
                   e2e.PATIENCE_SECONDS)
    token = tokens[-1]
    # The pages' own style sheet is no secret; a project file is.
    status, _, _ = curl(server, "/Config/css/config.css")
    require(status == 200, "the style sheet was answered %d without login" % status)

    status, _, answer = post_login(server, jar, userName=ADMINISTRATOR, password=ADMIN_PASSWORD)
    require(status == 503 and isinstance(answer.get("error"), str), "without a token: %d %r" % (status, answer))
    status, _, answer = post_login(server, jar, userName=ADMINISTRATOR, password=ADMIN_PASSWORD, CSRF_TOKEN="0" * 128)
    require(status == 400 and answer.get("error") == "Invalid CSRF token", "a wrong token: %d %r" % (status, answer))
    # An unknown name and a wrong password get the one answer: the page tells no guesser which names exist.
    refusals = [post_login(server, jar, userName=user, password="not-the-password", CSRF_TOKEN=token)
                for user in ("nobody-here", ADMINISTRATOR)]
    answers = [(status, answer) for status, _, answer in refusals]
    require(answers[0] == answers[1] and answers[0][1] == {"error": "Authentication failed", "code": 4099},
            "an unknown name and a wrong password were answered %r" % answers)
    status, headers, answer = post_login(server, jar, userName=ADMINISTRATOR, password=ADMIN_PASSWORD,
                                         CSRF_TOKEN=token)
    session = answer.get("sessionId", "")
    require(status == 200 and re.fullmatch("[0-9a-f]{128}", session), "the login: %d %r" % (status, answer))
    require(session in headers.get("set-cookie", ""), "no cookie of the new session: %r" % headers)

    status, body = page(server, "/Config/OrvixSrv", jar)
    require(status == 200 and PAGE_MARK + b'domain"' in body, "logged in, the page is %d %r" % (status, body[:300]))

    # The downloads of the logged-in administrator.
    status, headers, body = curl(server, "/Export/OrvixSrv", "-c", jar, "-b", jar)
    require(status == 200 and headers.get("content-disposition") == 'attachment; filename="OrvixSrv.json"',
            "the configuration export: %d %r" % (status, headers))
    exported = json.loads(body)["commands"][0]
    require(exported.get("symbol") == "OrvixSrv.Config" and "PROJECTNAME" in exported.get("writeValue", {}),
            "the export holds %r" % body[:300])
    kept = [key for key in SECRET_KEYS if key in exported["writeValue"]]
    require(not kept, "the export holds %r" % kept)
    status, headers, body = curl(server, "/Export/Log?format=CSV", "-c", jar, "-b", jar)
    require(status == 200 and headers.get("content-disposition") == 'attachment; filename="Log.csv"' and
            headers.get("content-type", "").startswith("text/csv") and b"\r\n" in body and
            not body.endswith(b"\r\n"), "the log export: %d %r %r" % (status, headers, body[:200]))

    for target, location in (("/Logout?Location=/x&Name=n", "/x?Name=n"),
                             ("/Logout?Location=https://elsewhere/", "/"),
                             ("/Logout?Location=//elsewhere", "/"),
                             ("/Logout?Location=/x%0D%0ASet-Cookie:%20a=b", "/"),
                             ("/Logout", "/")):
        status, headers, _ = curl(server, target, "-c", jar, "-b", jar)
        require(status == 302 and headers.get("location") == location,
                "%s answered %d %r" % (target, status, headers.get("location")))
    require(login_form(server, jar) is not None, "after the logout the login page is not served")


LOGIN_FORM = "document.querySelector('form#login')"


async def logs_in_with_the_browser(server, profile):
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
        await browser.wait_for_login_form()
        labelled = await browser.evaluate("document.getElementById('userName').labels.length === 1 && "
                                          "document.getElementById('password').labels.length === 1")
        require(labelled is True, "the login fields have no labels")
        await browser.submit_login(ADMINISTRATOR, ADMIN_PASSWORD)
        await browser.wait_for("document.querySelector('main#content[data-page=\"domain\"]') !== null",
                               "the configuration page after the login")
        await browser.call("Page.navigate", url=server.url() + "Logout")
        await browser.wait_for("%s !== null && location.pathname === '/'" % LOGIN_FORM,
                               "the login page after the logout")


def case_login_pages(server):
    """With a login required: curl's login posts, the logout's redirects, and the browser's login and logout."""
    import websockets  # noqa: F401

    # Guests read no file by default, so the pages ask for a login.
    start_logging_in(server)
    logins_with_curl(server)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(logs_in_with_the_browser(server, profile))
    e2e.stop_cleanly(server)


# ---- What a guest gets

PLANT_PAGE = b"<html><body>the plant's own page</body></html>"
# The login page's own resources, as it names them.
LOGIN_RESOURCES = ("/Config/css/config.css", "/Config/css/config_dark.css", "/Config/js/login.js")


def guest_page(server, path):
    """What a browser without login gets for the path (the login page sends it to its diagnostics content
    once); the cookies of a jar of its own."""
    return page(server, path, os.path.join(tempfile.mkdtemp(dir=server.work), "cookies.txt"))


def check_guest_refused(server, paths):
    """Each path answers a client without login the login page, and nothing of the file."""
    for path in paths:
        status, body = guest_page(server, path)
        require(LOGIN_MARK in body and PLANT_PAGE not in body,
                "a guest's GET of %s was answered %d %r" % (path, status, body[:200]))


def case_guest_files(server):
    """Under REQUIREAUTH 2 a guest's GET of a project file, of the sample page and of a configuration page gets
    the login page; the login page's resources and /Logout pass; the guests' FILES grant one file again."""
    import websockets  # noqa: F401

    project = os.path.join(server.work, "project")
    write(project, "plant.html", PLANT_PAGE)
    write(project, "public/plant.html", PLANT_PAGE)
    start_logging_in(server)
    e2e.wait_until(lambda: LOGIN_MARK in guest_page(server, "/plant.html")[1], "the login page was never served",
                   e2e.PATIENCE_SECONDS)
    check_guest_refused(server, ("/plant.html", "/", "/index.html", "/public/plant.html", "/Config/OrvixSrv"))
    for path in LOGIN_RESOURCES:
        status, _, body = curl(server, path)
        require(status == 200 and body and LOGIN_MARK not in body, "%s was answered %d %r" % (path, status, body[:80]))
    status, headers, _ = curl(server, "/Logout")
    require(status == 302 and headers.get("location") == "/", "/Logout was answered %d %r" % (status, headers))

    async def grant():
        admin = await administrator(server)
        await succeed(admin, [{"symbol": "OrvixSrv.Config::USERGROUPS::__SystemGuests::FILES",
                               "writeValue": {"/public": 1}}])

    asyncio.run(grant())
    status, _, body = curl(server, "/public/plant.html")
    require(status == 200 and body == PLANT_PAGE, "the public file was answered %d %r" % (status, body[:200]))
    check_guest_refused(server, ("/plant.html", "/Config/OrvixSrv"))
    e2e.stop_cleanly(server)


# ---- The sample page of a plain user

PLAIN_USER = "olga"
PLAIN_PASSWORD = "Olga-plain-Pw-42"
RENAMED = "E2E project, renamed by the administrator"
# Every message the page sends over a WebSocket, kept where the test can read it.
RECORD_SENT = ("(() => { const send = WebSocket.prototype.send; window.sentMessages = [];"
               " WebSocket.prototype.send = function (data) { window.sentMessages.push(String(data));"
               " return send.call(this, data); }; })()")
SHOWN = "(document.getElementById('value') || {}).textContent"


async def add_plain_user(server):
    admin = await administrator(server)
    await succeed(admin, [{"symbol": "OrvixUserManagement.AddUser",
                           "writeValue": {"userName": PLAIN_USER, "password": PLAIN_PASSWORD}}])
    answer = await succeed(admin, [{"symbol": "OrvixSrv.Config::USERGROUPUSERS::OrvixUserManagement::%s::"
                                              "USERGROUPUSERS_GROUPS" % PLAIN_USER}])
    groups = answer["commands"][0].get("readValue")
    require(groups == ["__SystemUsers"], "the new user's groups are %r" % groups)
    return admin


async def user_sees_the_project_name(server, profile):
    admin = await add_plain_user(server)
    async with Browser(profile) as browser:
        await browser.call("Page.enable")
        await browser.call("Page.addScriptToEvaluateOnNewDocument", source=RECORD_SENT)
        await browser.call("Page.navigate", url=server.url())
        await browser.wait_for_login_form("the login form for the sample page")
        await browser.submit_login(PLAIN_USER, PLAIN_PASSWORD)
        await browser.wait_for("%s === %s" % (SHOWN, json.dumps(e2e.PROJECT_NAME)), "the project name for the user")
        await succeed(admin, [{"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": RENAMED}])
        await browser.wait_for("%s === %s" % (SHOWN, json.dumps(RENAMED)), "the new project name for the user")
        sent = await browser.evaluate("window.sentMessages")
        require(isinstance(sent, list) and sent, "the page sent nothing: %r" % (sent,))
        # The configuration is the administrators' alone; the page must read what a user may read.
        read = [message for message in sent if "OrvixSrv.Config" in message]
        require(not read, "the page reads the server's configuration: %r" % read)
    client = await e2e.connect(server)
    answer = await client.ask("ReadWrite", [login(PLAIN_USER, PLAIN_PASSWORD),
                                            {"symbol": "GetServerInformation"}])
    require(not e2e.errors_of(answer) and answer["commands"][1].get("readValue", {}).get("projectName") == RENAMED,
            "GetServerInformation answered the user %r" % answer)


def case_user_page(server):
    """A __SystemUsers member logs in in headless Chromium under REQUIREAUTH 2, the sample page shows the
    project name and then the one the administrator writes, and the page never names OrvixSrv.Config."""
    import websockets  # noqa: F401

    e2e.set_project_name(server, e2e.PROJECT_NAME)
    start_logging_in(server)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(user_sees_the_project_name(server, profile))
    e2e.stop_cleanly(server)


# ---- A storage of the version before

# The server's configuration version that the version before wrote into its storage.
FORMER_CONFIG_VERSION = "3.0.0.1"


def stored_version(server):
    with sqlite3.connect(os.path.join(server.work, e2e.STORAGE_FILE)) as database:
        return database.execute("SELECT version FROM domain WHERE name = 'OrvixSrv'").fetchone()[0]


def case_stored_guests(server):
    """A storage whose guests' group holds the former default (file access 1, no rules of its own) and whose
    server configuration is of the version before: the start upgrades it, guests read no file, a guest's GET
    gets the login page; the users' groups keep what they had."""
    import websockets  # noqa: F401

    write(os.path.join(server.work, "project"), "plant.html", PLANT_PAGE)
    # A first start writes the storage; then it holds what the version before wrote.
    e2e.set_config(server, "USERGROUPS::__SystemGuests::FILEACCESS=1")
    before = stored_version(server)
    with sqlite3.connect(os.path.join(server.work, e2e.STORAGE_FILE)) as database:
        database.execute("UPDATE domain SET version = ? WHERE name = 'OrvixSrv'", (FORMER_CONFIG_VERSION,))
    require(before != FORMER_CONFIG_VERSION, "this version writes the configuration version %r" % before)

    start_logging_in(server)
    check_guest_refused(server, ("/plant.html", "/Config/OrvixSrv"))

    async def groups():
        admin = await administrator(server)
        answer = await succeed(admin, [{"symbol": "OrvixSrv.Config::USERGROUPS"}])
        return answer["commands"][0]["readValue"]

    upgraded = asyncio.run(groups())
    require(upgraded["__SystemGuests"].get("FILEACCESS") == 0 and upgraded["__SystemUsers"].get("FILEACCESS") == 1,
            "after the upgrade the groups are %r" % upgraded)
    e2e.stop_cleanly(server)
    require(stored_version(server) == before, "the storage holds the configuration version %r" %
            stored_version(server))


def main():
    e2e.CASES["login_pages"] = case_login_pages
    e2e.CASES["guest_files"] = case_guest_files
    e2e.CASES["user_page"] = case_user_page
    e2e.CASES["stored_guests"] = case_stored_guests
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
