#!/usr/bin/python3
"""The first administrator and the accounts of the real program in headless Chromium, on a server that requires
a login of every client. Each step saves a screenshot in the work folder and checks the page's text.

first_user_default: a fresh data folder at default settings (the administrator excluded from the lockout):
/Login?Location=%2F offers "Create the first user"; the form creates the administrator's password and lands on
/ logged in. A browser that reaches the same server under another name (its origin not a loopback name, so
refused 400 "Disallowed Origin") is told that text and the setting ALLOWED_ORIGINS, not a JSON parse error.

accounts_page: the administrator logs in at /Login?Location=%2F and lands on /; on /Config/Users adds an account
with a password and a group; another browser logs in with it wrongly until the account locks, reading one text
per refusal (wrong password, locked, wait); the administrator sees the account locked and enables it with the
page's button; the account then logs in and lands on /.

remote_administrator: in a network namespace of its own (a veth pair), curl from the other end of the pair gets
the login page and posts the administrator's right password: the answer's code is 4110 and its reason, which the
page shows, names ALLOW_REMOTE_ADMIN; the same login on the server's own machine succeeds.

    accounts_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import base64
import json
import os
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from config_pages_e2e import Browser  # noqa: E402
from files_e2e import curl  # noqa: E402
from first_user_e2e import FIRST_PASSWORD, fill_first_user, page_command  # noqa: E402
from login_pages_e2e import LOGIN_MARK, TOKEN, login_form, post_login  # noqa: E402
from server_e2e import ADMIN_PASSWORD, ADMINISTRATOR, errors_of, require  # noqa: E402

FIRST_FORM = "document.querySelector('form#firstUser')"
OPERATOR = "operator7"
OPERATOR_PASSWORD = "Op7-account-Lk2-pw"
OPERATOR_GROUP = "__SystemAdministrators"
WRONG = "not-the-password"
# The login page's texts, one per refusal code.
WRONG_TEXT = "The user name or the password is wrong."
LOCKED_TEXT = "This account is disabled or locked; an administrator can enable it."
WAIT_TEXT = "Too many failed logins from here or for this user: wait a few seconds, then try again."
STATUS = "document.getElementById('status').textContent"
FOREIGN_NAME = "panel.test"


class Steps:
    """Numbered screenshots of one case in the work folder."""

    def __init__(self, server):
        self.folder = os.path.join(server.work, "screenshots")
        os.makedirs(self.folder, exist_ok=True)
        self.number = 0

    async def shot(self, browser, name):
        self.number += 1
        picture = await browser.call("Page.captureScreenshot", format="png")
        with open(os.path.join(self.folder, "%02d-%s.png" % (self.number, name)), "wb") as file:
            file.write(base64.b64decode(picture["data"]))


async def text_of(browser):
    return await browser.evaluate("document.body ? document.body.innerText : ''")


async def login_with(browser, user, password, expected_status):
    """One login on the page's form; waits until the page's status shows the text."""
    await browser.wait_for_login_form()
    await browser.evaluate("document.getElementById('status').textContent = ''")
    await browser.submit_login(user, password)
    await browser.wait_for("%s === %s" % (STATUS, json.dumps(expected_status)),
                           "the text %r after a login of %s" % (expected_status, user))


async def lands_on_the_panel(browser, what):
    await browser.wait_for("location.pathname === '/' && document.querySelector('form#login') === null &&"
                           " document.readyState === 'complete'", what)


# ---- The first administrator at default settings

async def creates_the_first_user(server, steps, profile):
    async with Browser(profile) as browser:
        await browser.call("Page.enable")
        await browser.call("Page.navigate", url=server.url() + "Login?Location=%2F")
        await browser.wait_for("%s !== null && %s.dataset.ready === 'true'" % (FIRST_FORM, FIRST_FORM),
                               "the form for the first user on a fresh server")
        await steps.shot(browser, "first-user-form")
        shown = await text_of(browser)
        require("Create the first user" in shown, "the page says %r" % shown[:300])
        await browser.evaluate(fill_first_user(FIRST_PASSWORD, FIRST_PASSWORD))
        await lands_on_the_panel(browser, "/ after the first user's creation")
        await steps.shot(browser, "landed-after-first-user")
        read = await page_command(browser, {"symbol": "OrvixUserManagement.Config::USERS"})
        require(not errors_of(read) and ADMINISTRATOR in (read["commands"][0].get("readValue") or {}),
                "the administrator's read after the creation: %r" % read)


async def refused_origin_is_readable(server, steps, profile):
    flags = ["--host-resolver-rules=MAP %s 127.0.0.1" % FOREIGN_NAME]
    async with Browser(profile, flags) as browser:
        await browser.call("Page.navigate", url="http://%s:%d/Login" % (FOREIGN_NAME, server.port))
        await browser.wait_for_login_form("the login page under another name")
        await browser.submit_login(ADMINISTRATOR, FIRST_PASSWORD)
        await browser.wait_for("%s.includes('Disallowed Origin')" % STATUS, "the origin's refusal in text")
        await steps.shot(browser, "origin-refused")
        status = await browser.evaluate(STATUS)
        require("ALLOWED_ORIGINS" in status and "http://%s:%d" % (FOREIGN_NAME, server.port) in status
                and "Unexpected token" not in status, "the refusal reads %r" % status)


def case_first_user_default(server):
    """A fresh server at default settings offers the first user on its login page and lands on /."""
    import websockets  # noqa: F401

    server.start(options=["--requireAuth=2"])
    steps = Steps(server)
    asyncio.run(creates_the_first_user(server, steps, tempfile.mkdtemp(prefix="chromium-", dir=server.work)))
    asyncio.run(refused_origin_is_readable(server, steps, tempfile.mkdtemp(prefix="chromium-", dir=server.work)))
    e2e.stop_cleanly(server)


# ---- The accounts page

USERS_PAGE_READY = "document.getElementById('users') !== null && document.getElementById('users').dataset.ready" \
                   " === 'true'"


def row_text(user):
    return ("((document.querySelector('#accounts tr[data-user=%s]') || {}).innerText || '')"
            % json.dumps(user))


async def adds_an_account(server, browser, steps):
    await browser.call("Page.navigate", url=server.url() + "Config/Users")
    await browser.wait_for(USERS_PAGE_READY + " && document.querySelector('#newGroup option[value=%s]') !== null"
                           % json.dumps(OPERATOR_GROUP), "the accounts page with its groups")
    require(ADMINISTRATOR in await browser.evaluate(row_text(ADMINISTRATOR)), "the administrator is not listed")
    await browser.evaluate("(() => { document.getElementById('newUserName').value = %s; "
                           "document.getElementById('newPassword').value = %s; "
                           "document.getElementById('newGroup').value = %s; "
                           "document.querySelector('button[name=\"Add user\"]').click(); })()"
                           % (json.dumps(OPERATOR), json.dumps(OPERATOR_PASSWORD), json.dumps(OPERATOR_GROUP)))
    await browser.wait_for("%s.includes(%s) && %s.includes('enabled')"
                           % (row_text(OPERATOR), json.dumps(OPERATOR_GROUP), row_text(OPERATOR)),
                           "the new account in its group")
    await steps.shot(browser, "account-added")
    require("was added" in await browser.evaluate("document.getElementById('usersStatus').textContent"),
            "the page did not say the account was added")


async def locks_the_account(server, steps, profile):
    """Wrong passwords until the account locks: each refusal's own text."""
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Login?Location=%2F")
        # The third wrong one reaches the limit (3) and locks the account; a wrong password still reads as
        # wrong, only the right one hears of the lock.
        for _ in range(3):
            await login_with(browser, OPERATOR, WRONG, WRONG_TEXT)
        await steps.shot(browser, "wrong-password")
        await login_with(browser, OPERATOR, OPERATOR_PASSWORD, LOCKED_TEXT)
        await steps.shot(browser, "account-locked")
        # Four failures in a row hold the name and the address back for a few seconds.
        await login_with(browser, OPERATOR, OPERATOR_PASSWORD, WAIT_TEXT)
        await steps.shot(browser, "wait")


async def logs_in_once_enabled(server, steps, profile):
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Login?Location=%2F")
        await browser.wait_for_login_form()
        # The hold of the failures before ends within seconds; each try is a click on the form.
        deadline = asyncio.get_running_loop().time() + e2e.BROWSER_SECONDS
        while True:
            await browser.submit_login(OPERATOR, OPERATOR_PASSWORD)
            await browser.wait_for("location.pathname === '/' || (%s !== '' && %s !== 'Logging in...' && %s !== 'Logged in.')"
                                   % (STATUS, STATUS, STATUS), "an answer to the enabled account's login")
            if await browser.evaluate("location.pathname === '/'"):
                break
            status = await browser.evaluate(STATUS)
            require(status == WAIT_TEXT, "the enabled account's login reads %r" % status)
            require(asyncio.get_running_loop().time() < deadline, "the enabled account never logged in")
            await browser.evaluate("document.getElementById('status').textContent = ''")
            await asyncio.sleep(0.5)
        await lands_on_the_panel(browser, "/ after the enabled account's login")
        await steps.shot(browser, "enabled-account-landed")


async def manages_accounts(server, steps, admin_profile):
    async with Browser(admin_profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Login?Location=%2F")
        await browser.wait_for_login_form()
        await browser.submit_login(ADMINISTRATOR, ADMIN_PASSWORD)
        await lands_on_the_panel(browser, "/ after the administrator's login at /Login?Location=%2F")
        await steps.shot(browser, "administrator-landed")
        limit = await page_command(browser, {"symbol": "OrvixUserManagement.Config::MAX_INVALID_LOGIN_ATTEMPTS",
                                             "writeValue": 3})
        require(not errors_of(limit), "the lockout limit was not set: %r" % limit)
        await adds_an_account(server, browser, steps)

        await locks_the_account(server, steps, tempfile.mkdtemp(prefix="chromium-", dir=server.work))

        await browser.call("Page.reload")
        await browser.wait_for(USERS_PAGE_READY + " && %s.includes('disabled or locked')" % row_text(OPERATOR),
                               "the locked account on the accounts page")
        await steps.shot(browser, "account-shown-locked")
        await browser.evaluate("document.querySelector('#accounts tr[data-user=%s] button[name=Enable]').click()"
                               % json.dumps(OPERATOR))
        await browser.wait_for("%s.includes('enabled') && !%s.includes('disabled')"
                               % (row_text(OPERATOR), row_text(OPERATOR)), "the account enabled")
        await steps.shot(browser, "account-enabled")

        await logs_in_once_enabled(server, steps, tempfile.mkdtemp(prefix="chromium-", dir=server.work))


def case_accounts_page(server):
    """The administrator adds an account on the accounts page and enables it once it has locked."""
    import websockets  # noqa: F401

    e2e.start_requiring_logins(server)
    steps = Steps(server)
    asyncio.run(manages_accounts(server, steps, tempfile.mkdtemp(prefix="chromium-", dir=server.work)))
    e2e.stop_cleanly(server)


# ---- The administrator from another machine

class FromOtherMachine:
    """The server as the other end of the namespace's veth pair reaches it (for `curl`)."""

    def __init__(self, server):
        self.server = server

    def url(self):
        return "http://%s:%d/" % (e2e.SERVER_ADDRESS, self.server.port)


def remote_curl(server, path, jar, *options):
    return curl(FromOtherMachine(server), path, "--interface", e2e.CLIENT_ADDRESS, "-c", jar, "-b", jar, *options)


def case_remote_administrator(server):
    """The remote administrator's refusal says which setting lets it in."""
    code, out, err = server.run_once("--initializeAdminPassword=" + ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    server.start(e2e.ENDPOINTS, ["--requireAuth=2"])
    e2e.wait_until(lambda: e2e.connects_from_other_machine(server.port),
                   "no listener on %s:\n%s" % (e2e.SERVER_ADDRESS, server.output()))
    jar = os.path.join(server.work, "remote.txt")
    status, _, body = remote_curl(server, "/Login", jar)
    found = TOKEN.search(body)
    require(status == 200 and LOGIN_MARK in body and found is not None,
            "the remote login page: %d %r" % (status, body[:300]))
    status, _, body = remote_curl(server, "/Login", jar, "--data", urllib.parse.urlencode(
        {"userName": ADMINISTRATOR, "password": ADMIN_PASSWORD, "CSRF_TOKEN": found.group(1).decode()}))
    answer = json.loads(body)
    require(status == 200 and answer.get("code") == 4110 and "ALLOW_REMOTE_ADMIN" in answer.get("reason", "")
            and "sessionId" not in answer, "the remote administrator's login was answered %d %r" % (status, answer))
    local = os.path.join(server.work, "local.txt")
    token = login_form(server, local)
    require(token is not None, "no login page on the server's own machine")
    status, _, answer = post_login(server, local, userName=ADMINISTRATOR, password=ADMIN_PASSWORD, CSRF_TOKEN=token)
    require(status == 200 and answer.get("sessionId"), "the local administrator's login: %d %r" % (status, answer))
    e2e.stop_cleanly(server)


OWN_NAMESPACE_CASES = ("remote_administrator",)


def main():
    e2e.CASES["first_user_default"] = case_first_user_default
    e2e.CASES["accounts_page"] = case_accounts_page
    e2e.CASES["remote_administrator"] = case_remote_administrator
    if sys.argv[-1] in OWN_NAMESPACE_CASES:
        if os.environ.get(e2e.NAMESPACE_MARK) != "1":
            return e2e.in_own_namespace(sys.argv[1:], script=os.path.abspath(__file__))
        if not e2e.make_links():
            return e2e.SKIPPED
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
