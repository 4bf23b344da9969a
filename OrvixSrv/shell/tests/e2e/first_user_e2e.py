#!/usr/bin/python3
"""The first user on the login page of the real program while its administrator has no password (and is not
excluded from the check that asks for it), from a fresh data folder with a login required of every client.

first_user: headless Chromium over its DevTools socket opens /Config/OrvixSrv, gets the page's labelled form for
the first user, is told in text when the two passwords differ, creates the administrator's password with the
form and is logged in with it: the configuration page loads and a read that needs the administrator's rights
succeeds in the same session. After /Logout the plain login form logs in with the new password, and a form for
the first user that another client still holds is refused.

first_user_curl: curl with a cookie jar gets the form and its CSRF token, is refused a login post without the
token or with a wrong one, gets the form again for a post with method=AddUser, is refused the creation of any
other user, then sends the administrator's AddUser over the WebSocket with the jar's session as the page's
script does: the same session is the administrator's. After /Logout a second creation is refused and the first
password logs in.

Each case makes one short start that switches the exclusion off, then the start that waits for the first user.

    first_user_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from config_pages_e2e import PAGE_MARK, Browser  # noqa: E402
from files_e2e import curl  # noqa: E402
from login_pages_e2e import LOGIN_MARK, TOKEN, login_form, page, post_login  # noqa: E402
from server_e2e import ADMINISTRATOR, INSUFFICIENT_ACCESS, ask, errors_of, require  # noqa: E402

FIRST_PASSWORD = "Wq5-first-user-Hz3"
OTHER_PASSWORD = "Other-9pw-x-Tr4"
INITIALIZE_PASSWORD = 4617
EXCLUSION_OFF = {"requestType": "ReadWrite", "commands": [{
    "symbol": "OrvixUserManagement.Config::EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT", "writeValue": False}]}
FIRST_FORM = "document.querySelector('form#firstUser')"
LOGIN_FORM = "document.querySelector('form#login')"
FIRST_USER_MARK = b'id="firstUser"'
# Read only with rights: a guest of a server that requires a login is refused it.
USERS_READ = {"symbol": "OrvixUserManagement.Config::USERS"}


def add_user(name, password):
    """The command the form for the first user sends."""
    return {"symbol": "OrvixUserManagement.AddUser", "writeValue": {"userName": name, "password": password},
            "commandOptions": ["SendErrorMessage"]}


def waiting_for_the_first_user(server):
    """A server that requires a login of everyone and serves the form for the first user."""
    # The administrator is by default excluded from the check that holds clients back until it has a password;
    # a first start without login switches that exclusion off, so that the next start waits for the first user.
    server.start(options=["--requireAuth=0"])
    e2e.wait_until(lambda: ask(server, EXCLUSION_OFF).get("readValue") is False,
                   "the exclusion was never switched off: %r" % (ask(server, EXCLUSION_OFF),))
    e2e.stop_cleanly(server)
    server.start(options=["--requireAuth=2"])
    e2e.wait_until(lambda: FIRST_USER_MARK in page(server, "/Config/OrvixSrv", os.path.join(server.work, "a"))[1],
                   "the form for the first user was never served", e2e.PATIENCE_SECONDS)


def jar_cookies(jar):
    """The Cookie header of what curl's jar holds."""
    pairs = []
    with open(jar) as lines:
        for line in lines:
            line = line.strip()
            if line.startswith("#HttpOnly_"):
                line = line[len("#HttpOnly_"):]
            elif not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) == 7:
                pairs.append(fields[5] + "=" + fields[6])
    return "; ".join(pairs)


def ask_as(server, jar, *commands):
    """One request over a WebSocket that carries the jar's session cookie, as a page's script sends it."""
    import websockets

    async def exchange():
        async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30,
                                      extra_headers={"Cookie": jar_cookies(jar)}) as connection:
            await connection.send(json.dumps({"requestType": "ReadWrite", "id": 1, "commands": list(commands)}))
            return json.loads(await asyncio.wait_for(connection.recv(), e2e.PATIENCE_SECONDS))

    return asyncio.run(exchange())


def error_code(answer):
    """The request's error code, else its first command's; 0 without an error."""
    errors = errors_of(answer)
    return errors[0].get("code", 0) if errors else 0


def first_user_form(server, jar):
    """The form for the first user that a caller without login gets for a configuration page, and its token."""
    status, body = page(server, "/Config/OrvixSrv", jar)
    require(status == 200 and FIRST_USER_MARK in body, "no form for the first user: %d %r" % (status, body[:300]))
    found = TOKEN.search(body)
    require(found is not None and len(found.group(1)) == 128, "the form has no CSRF token: %r" % body[:600])
    return found.group(1).decode()


def users_of(server, jar):
    answer = ask_as(server, jar, USERS_READ)
    require(not errors_of(answer), "the administrator's read of the users failed: %r" % answer)
    return answer["commands"][0].get("readValue") or {}


# ---- In the browser

async def page_command(browser, command):
    """One command over a WebSocket opened by the page itself (its session cookie with it): the answer."""
    expression = ("new Promise((resolve) => { const socket = new WebSocket('ws://' + location.host + '/'); "
                  "socket.onerror = () => resolve({error: {code: -1, reason: 'no connection'}}); "
                  "socket.onopen = () => socket.send(JSON.stringify({requestType: 'ReadWrite', id: 1, "
                  "commands: [%s]})); "
                  "socket.onmessage = (message) => { socket.close(); resolve(JSON.parse(message.data)); }; })"
                  % json.dumps(command))
    result = await browser.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
    return result["result"].get("value") or {}


def fill_first_user(password, repeated):
    """The form for the first user filled in and sent with its button."""
    return ("(() => { document.getElementById('password').value = %s; "
            "document.getElementById('repeatPassword').value = %s; "
            "document.querySelector('button[name=\"Create user\"]').click(); })()" %
            (json.dumps(password), json.dumps(repeated)))


def fill_login(user, password):
    return ("(() => { document.getElementById('userName').value = %s; "
            "document.getElementById('password').value = %s; "
            "document.querySelector('button[name=\"Log in\"]').click(); })()" %
            (json.dumps(user), json.dumps(password)))


async def creates_the_first_user(server, profile):
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
        # The page's script takes the form over once it has loaded; a click before would post it plainly.
        await browser.wait_for("%s !== null && %s.dataset.ready === 'true' && "
                               "document.querySelector('input[name=\"CSRF_TOKEN\"]').value !== ''" %
                               (FIRST_FORM, FIRST_FORM), "the form for the first user")
        fields = await browser.evaluate(
            "['userName', 'password', 'repeatPassword'].map((id) => document.getElementById(id).labels.length)"
            ".join() + ' ' + document.getElementById('userName').value")
        require(fields == "1,1,1 " + ADMINISTRATOR, "the form's fields and labels: %r" % fields)
        await browser.evaluate(fill_first_user(FIRST_PASSWORD, FIRST_PASSWORD + "x"))
        await browser.wait_for("document.getElementById('status').textContent === 'The two passwords differ.'",
                               "the differing passwords announced")
        refused = await page_command(browser, USERS_READ)
        require(errors_of(refused), "a guest read the users: %r" % refused)

        # The creation logs the page's session in: the configuration page loads in its place.
        await browser.evaluate(fill_first_user(FIRST_PASSWORD, FIRST_PASSWORD))
        await browser.wait_for("document.querySelector('main#content[data-page=\"domain\"]') !== null && "
                               "location.pathname === '/Config/OrvixSrv'", "the configuration page after the creation")
        read = await page_command(browser, USERS_READ)
        require(not errors_of(read) and ADMINISTRATOR in (read["commands"][0].get("readValue") or {}),
                "the administrator's read in the same session: %r" % read)

        await browser.call("Page.navigate", url=server.url() + "Logout")
        await browser.wait_for("%s !== null && %s.dataset.ready === 'true' && %s === null && location.pathname === '/'"
                               % (LOGIN_FORM, LOGIN_FORM, FIRST_FORM), "the login page after the logout")
        refused = await page_command(browser, USERS_READ)
        require(errors_of(refused), "after the logout the users were read: %r" % refused)
        await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
        await browser.wait_for("%s !== null && %s.dataset.ready === 'true' && %s === null"
                               % (LOGIN_FORM, LOGIN_FORM, FIRST_FORM), "the login page for the configuration page")
        await browser.evaluate(fill_login(ADMINISTRATOR, FIRST_PASSWORD))
        await browser.wait_for("document.querySelector('main#content[data-page=\"domain\"]') !== null",
                               "the configuration page after the login with the new password")
        read = await page_command(browser, USERS_READ)
        require(not errors_of(read), "the administrator's read after the login: %r" % read)


def case_first_user(server):
    """The browser creates the first user with the form and is logged in; a stale form of another client is
    refused afterwards."""
    import websockets  # noqa: F401

    waiting_for_the_first_user(server)
    # Another client that holds the form for the first user too.
    stale = os.path.join(server.work, "stale.txt")
    first_user_form(server, stale)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(creates_the_first_user(server, profile))

    late = ask_as(server, stale, add_user(ADMINISTRATOR, OTHER_PASSWORD))
    require(error_code(late) == INSUFFICIENT_ACCESS, "the stale form's creation was answered %r" % late)
    require(FIRST_USER_MARK not in page(server, "/Config/OrvixSrv", stale)[1], "the form for the first user is served")
    token = login_form(server, stale)
    require(token is not None, "the login page is not served to the other client")
    status, _, answer = post_login(server, stale, userName=ADMINISTRATOR, password=FIRST_PASSWORD, CSRF_TOKEN=token)
    require(status == 200 and answer.get("sessionId"), "the first password no longer logs in: %d %r" % (status, answer))
    e2e.stop_cleanly(server)


# ---- With curl

def case_first_user_curl(server):
    """curl's session creates the first user through the page's command and is the administrator's; the login
    posts keep their CSRF checks throughout."""
    import websockets  # noqa: F401

    waiting_for_the_first_user(server)
    jar = os.path.join(server.work, "cookies.txt")
    token = first_user_form(server, jar)

    status, _, answer = post_login(server, jar, userName=ADMINISTRATOR, password=FIRST_PASSWORD)
    require(status == 503 and isinstance(answer.get("error"), str), "without a token: %d %r" % (status, answer))
    status, _, answer = post_login(server, jar, userName=ADMINISTRATOR, password=FIRST_PASSWORD, CSRF_TOKEN="0" * 128)
    require(status == 400 and answer.get("error") == "Invalid CSRF token", "a wrong token: %d %r" % (status, answer))
    # The form's own post is no login attempt: it gets the form again, and nothing is created by it.
    status, _, body = curl(server, "/Login?method=AddUser", "-c", jar, "-b", jar, "--data",
                           "CSRF_TOKEN=%s&userName=%s&password=%s" % (token, ADMINISTRATOR, FIRST_PASSWORD))
    require(LOGIN_MARK in body and FIRST_USER_MARK in body, "the form's post was answered %d %r" % (status, body[:300]))

    # While the administrator has no password no other user can be created, whatever rights are asked for.
    other = ask_as(server, jar, add_user("mallory", OTHER_PASSWORD))
    require(error_code(other) == INITIALIZE_PASSWORD, "another user's creation was answered %r" % other)
    require(first_user_form(server, jar) == token, "the session's form changed")

    created = ask_as(server, jar, add_user(ADMINISTRATOR, FIRST_PASSWORD))
    require(not errors_of(created), "the creation failed: %r" % created)
    # The same session, now the administrator's: the configuration page, its export and the users.
    status, body = page(server, "/Config/OrvixSrv", jar)
    require(status == 200 and PAGE_MARK + b'domain"' in body,
            "after the creation the page is %d %r" % (status, body[:300]))
    status, headers, _ = curl(server, "/Export/OrvixSrv", "-c", jar, "-b", jar)
    require(status == 200 and headers.get("content-disposition") == 'attachment; filename="OrvixSrv.json"',
            "the configuration export after the creation: %d %r" % (status, headers))
    users = users_of(server, jar)
    require(ADMINISTRATOR in users and "mallory" not in users, "the users are %r" % sorted(users))

    status, headers, _ = curl(server, "/Logout", "-c", jar, "-b", jar)
    require(status == 302 and headers.get("location") == "/", "/Logout answered %d %r" % (status, headers))
    token = login_form(server, jar)
    require(token is not None, "after the logout the login page is not served")
    again = ask_as(server, jar, add_user(ADMINISTRATOR, OTHER_PASSWORD))
    require(error_code(again) == INSUFFICIENT_ACCESS, "a second creation was answered %r" % again)
    status, _, answer = post_login(server, jar, userName=ADMINISTRATOR, password=OTHER_PASSWORD, CSRF_TOKEN=token)
    require("error" in answer and not answer.get("sessionId"), "the refused password logs in: %d %r" % (status, answer))
    status, headers, answer = post_login(server, jar, userName=ADMINISTRATOR, password=FIRST_PASSWORD,
                                         CSRF_TOKEN=token)
    require(status == 200 and answer.get("sessionId") in headers.get("set-cookie", ""),
            "the first password does not log in: %d %r %r" % (status, answer, headers))
    require(ADMINISTRATOR in users_of(server, jar), "the new login cannot read the users")
    e2e.stop_cleanly(server)


def main():
    e2e.CASES["first_user"] = case_first_user
    e2e.CASES["first_user_curl"] = case_first_user_curl
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
