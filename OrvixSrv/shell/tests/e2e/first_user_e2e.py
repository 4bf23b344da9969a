#!/usr/bin/python3
"""The first user on the login page of the real program while its administrator has no password (and is not
excluded from the check that asks for it): headless Chromium over its DevTools socket gets the page's labelled
form for the first user and is told in text when the two passwords differ. The first password is then set by
the user management's AddUser over the WebSocket, as the page's script sends it; afterwards the page is the
plain login form again, a second creation is refused and the first password logs in. One server start for the
case, after a short one that switches the exclusion off.

    first_user_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from config_pages_e2e import Browser  # noqa: E402
from login_pages_e2e import login_form, page, post_login  # noqa: E402
from server_e2e import ADMINISTRATOR, ask, require  # noqa: E402

FIRST_PASSWORD = "Wq5-first-user-Hz3"
EXCLUSION_OFF = {"requestType": "ReadWrite", "commands": [{
    "symbol": "OrvixUserManagement.Config::EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT", "writeValue": False}]}
FIRST_FORM = "document.querySelector('form#firstUser')"


def fill(password, repeated):
    """The form for the first user filled in and sent with its button."""
    return ("(() => { document.getElementById('password').value = %s; "
            "document.getElementById('repeatPassword').value = %s; "
            "document.querySelector('button[name=\"Create user\"]').click(); })()" %
            (json.dumps(password), json.dumps(repeated)))


async def offers_the_first_user(server, profile):
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
        await browser.wait_for("%s !== null && %s.dataset.ready === 'true' && "
                               "document.querySelector('input[name=\"CSRF_TOKEN\"]').value !== ''" %
                               (FIRST_FORM, FIRST_FORM), "the form for the first user")
        fields = await browser.evaluate(
            "['userName', 'password', 'repeatPassword'].map((id) => document.getElementById(id).labels.length)"
            ".join() + ' ' + document.getElementById('userName').value")
        require(fields == "1,1,1 " + ADMINISTRATOR, "the form's fields and labels: %r" % fields)
        await browser.evaluate(fill(FIRST_PASSWORD, FIRST_PASSWORD + "x"))
        await browser.wait_for("document.getElementById('status').textContent === 'The two passwords differ.'",
                               "the differing passwords announced")


def case_first_user(server):
    """No user yet: the browser gets the form for the first one; once it exists only the login form is served,
    a second creation is refused and the first password logs in."""
    import websockets  # noqa: F401

    # Guests may read every file by default; here they may read none, so that the pages ask for a login.
    e2e.set_config(server, "USERGROUPS::__SystemGuests::FILEACCESS=0")
    # The administrator is by default excluded from the check that holds clients back until it has a password;
    # a first start without login switches that exclusion off, so that the next start waits for the first user.
    server.start(options=["--requireAuth=0"])
    e2e.wait_until(lambda: ask(server, EXCLUSION_OFF).get("readValue") is False,
                   "the exclusion was never switched off: %r" % (ask(server, EXCLUSION_OFF),))
    e2e.stop_cleanly(server)
    server.start(options=["--requireAuth=2"])
    e2e.wait_until(lambda: b'id="firstUser"' in page(server, "/Config/OrvixSrv", os.path.join(server.work, "a"))[1],
                   "the form for the first user was never served", e2e.PATIENCE_SECONDS)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(offers_the_first_user(server, profile))

    # The command the page's script sends. Its answer is not checked: the server sets the password but answers
    # the command with INSUFFICIENT_ACCESS to a client that must log in, so the page cannot go on to the login.
    ask(server, {"requestType": "ReadWrite", "commands": [{
        "symbol": "OrvixUserManagement.AddUser", "writeValue": {"userName": ADMINISTRATOR, "password": FIRST_PASSWORD}}]})
    jar = os.path.join(server.work, "cookies.txt")
    token = login_form(server, jar)
    require(token is not None, "after the creation the login page is not served")
    require(b'id="firstUser"' not in page(server, "/Config/OrvixSrv", jar)[1], "the first user's form is still served")
    again = ask(server, {"requestType": "ReadWrite", "commands": [{
        "symbol": "OrvixUserManagement.AddUser", "writeValue": {"userName": ADMINISTRATOR, "password": "Other-9pw-x"}}]})
    require("error" in again or "error" in (again.get("commands") or [{}])[0],
            "a second creation was taken: %r" % again)
    status, _, answer = post_login(server, jar, userName=ADMINISTRATOR, password=FIRST_PASSWORD, CSRF_TOKEN=token)
    require(status == 200 and answer.get("sessionId"), "the first password no longer logs in: %d %r" % (status, answer))
    e2e.stop_cleanly(server)


def main():
    e2e.CASES["first_user"] = case_first_user
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
