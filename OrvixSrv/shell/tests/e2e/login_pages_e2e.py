#!/usr/bin/python3
"""The login pages of the real program with a login required of every client: curl with a cookie jar posts
the login form (without its token, with a wrong one, with the right one), downloads the configuration and
the log, follows /Logout and its safe redirects; then headless Chromium over its DevTools socket opens /Config/OrvixSrv, gets the login page, logs in
with the form, sees the configuration page, follows /Logout and sees the login page again. One server start
serves both (the harness of server_e2e.py).

    login_pages_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import json
import os
import re
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from config_pages_e2e import PAGE_MARK, Browser  # noqa: E402
from files_e2e import curl  # noqa: E402
from login_e2e import ADMIN_PASSWORD, start_logging_in  # noqa: E402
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


async def logs_in_with_the_browser(server, profile):
    async with Browser(profile) as browser:
        await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
        form = "document.querySelector('form#login')"
        await browser.wait_for_login_form()
        labelled = await browser.evaluate("document.getElementById('userName').labels.length === 1 && "
                                          "document.getElementById('password').labels.length === 1")
        require(labelled is True, "the login fields have no labels")
        await browser.submit_login(ADMINISTRATOR, ADMIN_PASSWORD)
        await browser.wait_for("document.querySelector('main#content[data-page=\"domain\"]') !== null",
                               "the configuration page after the login")
        await browser.call("Page.navigate", url=server.url() + "Logout")
        await browser.wait_for("%s !== null && location.pathname === '/'" % form, "the login page after the logout")


def case_login_pages(server):
    """With a login required: curl's login posts, the logout's redirects, and the browser's login and logout."""
    import websockets  # noqa: F401

    # Guests may read every file by default; here they may read none, so that the pages ask for a login.
    e2e.set_config(server, "USERGROUPS::__SystemGuests::FILEACCESS=0")
    start_logging_in(server)
    logins_with_curl(server)
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(logs_in_with_the_browser(server, profile))
    e2e.stop_cleanly(server)


def main():
    e2e.CASES["login_pages"] = case_login_pages
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
