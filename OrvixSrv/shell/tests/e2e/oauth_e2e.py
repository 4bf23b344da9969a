#!/usr/bin/python3
"""OAuth 2.0 login of the real program against the stand-in identity provider (OrvixSrv/auth/tests/oauth_idp.py)
on 127.0.0.1, with the test authentication extension OrvixOAuthTestAuth (built into test-extensions/) for the
provider's domain: the login page's redirect and the callback with curl, and the whole login in headless Chromium.

    oauth_e2e.py --program PATH --project DIR CASE

The login route offers its requests to the OAuth 2.0 steps through the file handler link's hooks
(host/src/oauth_login_link.h).
"""

import asyncio
import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from files_e2e import curl, write  # noqa: E402
from config_pages_e2e import Browser  # noqa: E402
from server_e2e import require  # noqa: E402

IDP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "auth", "tests", "oauth_idp.py")
ADMIN_PASSWORD = "Oa7-login-admin-Pw2"
DOMAIN = "OrvixOAuthTestAuth"
CALLBACK = "/OAuth/2.0/AuthorizationCallback"
LOGIN_MARK = b'data-page="login"'


class At:
    """A base URL for the harness's curl."""

    def __init__(self, base):
        self.base = base

    def url(self):
        return self.base


class StandInProvider:
    def __init__(self, work):
        self.dir = os.path.join(work, "idp")
        os.makedirs(self.dir)
        self.process = subprocess.Popen(["/usr/bin/python3", IDP, "--dir", self.dir], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "idp.err"), "w"))
        port_file = os.path.join(self.dir, "port")
        e2e.wait_until(lambda: os.path.exists(port_file) or self.process.poll() is not None,
                       "the stand-in provider never listened", e2e.START_SECONDS)
        require(self.process.poll() is None, "the stand-in provider ended with %s" % self.process.returncode)
        with open(port_file) as file:
            self.base = "https://127.0.0.1:%s" % file.read().strip()
        self.ca = os.path.join(self.dir, "ca.pem")

    def curl(self, path, *options):
        return curl(At(self.base), path, "--cacert", self.ca, *options)

    def set_mode(self, mode):
        status, _, _ = self.curl("/control", "-X", "POST", "--data-binary", json.dumps({"mode": mode}))
        require(status == 200, "the provider refused the mode %s" % mode)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def serve_with_provider(server, endpoints=(), settings=()):
    """The stand-in provider and the server with it as the default provider, on http and `endpoints`, with
    further `settings`."""
    idp = StandInProvider(server.work)
    with open(idp.ca, "rb") as file:
        ca = base64.b64encode(file.read()).decode()
    provider = {
        "OAUTHAUTHORIZATION_USEASDEFAULT": True,
        "OAUTHAUTHORIZATION_AUTHDOMAIN": DOMAIN,
        "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": idp.base + "/authorize",
        "OAUTHAUTHORIZATION_TOKENENDPOINT": idp.base + "/token",
        "OAUTHAUTHORIZATION_KEYSENDPOINT": idp.base + "/keys",
        "OAUTHAUTHORIZATION_CLIENTID": "orvix-client",
        "OAUTHAUTHORIZATION_CLIENTSECRET": "orvix-secret",
        "OAUTHAUTHORIZATION_RESPONSETYPE": 0,
        "OAUTHAUTHORIZATION_EXPECTEDISSUER": "https://idp.orvix.test",
        "OAUTHAUTHORIZATION_EXPECTEDAUDIENCE": "orvix-client",
        "OAUTHAUTHORIZATION_CACERTIFICATE": ca,
    }
    code, out, err = server.run_once("--initializeAdminPassword=" + ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    e2e.set_config(server,
                   "OAUTHAUTHORIZATION_2_0=" + json.dumps({"Corp": provider}),
                   'EXTENSIONS::%s={"NAME":"%s","PATH":"test-extensions","ENABLED":true,"STARTUPTYPE":0}'
                   % (DOMAIN, DOMAIN), *settings)
    server.start(options=["--requireAuth=2"] + ["--endpoint=" + endpoint for endpoint in endpoints])
    return idp


def page(server, path, jar):
    return curl(server, path, "-c", jar, "-b", jar)


def state_of(location):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)
    text = query["state"][0]
    return json.loads(base64.urlsafe_b64decode(text + "=" * (-len(text) % 4)))


def form_of(page):
    """The action and fields of the provider's auto-consent page."""
    text = page.decode()
    action = re.search(r'action="([^"]*)"', text).group(1)
    fields = dict(re.findall(r'name="([^"]*)" value="([^"]*)"', text))
    return action.replace("&amp;", "&"), {k: v.replace("&quot;", '"').replace("&amp;", "&") for k, v in fields.items()}


def case_login(server):
    """curl: the login page is sent to the provider only without disable_oauth=true (exact case); the state is
    the session token's digest, the provider's name and the page; the provider's form post logs the session in
    through the test extension and the answer page carries the new session cookie and returns to the page;
    access_denied answers 500 {"error": "access_denied"} to this local client."""
    # Guests read every file of this project: the provider's answer must still reach the callback, whatever the
    # file rules give its path.
    idp = serve_with_provider(server, settings=["USERGROUPS::__SystemGuests::FILES=" + json.dumps({"/": 1})])
    try:
        jar = os.path.join(server.work, "cookies")
        # With the page's content named, as the login page's own first redirect asks for it.
        status, headers, body = page(server, "/Login?disable_oauth=true&Content=__HMI_DIAG__", jar)
        require(status == 200 and LOGIN_MARK in body, "disable_oauth=true did not get the login page: %d %r"
                % (status, headers.get("location")))
        status, headers, _ = page(server, "/Login?disable_oauth=TRUE", jar)
        require(status == 302, "disable_oauth=TRUE answered %d, not the redirect" % status)
        location = headers["location"]
        require(location.startswith(idp.base + "/authorize?client_id=orvix-client&response_type=code&redirect_uri="),
                "the redirect went to %r" % location)
        state = state_of(location)
        require(sorted(state) == ["csrfToken", "oauthName", "redirectPath"], "the state holds %r" % state)
        require(re.fullmatch("[0-9a-f]{64}", state["csrfToken"]) and state["oauthName"] == "Corp"
                and state["redirectPath"] == "/Login?disable_oauth=TRUE", "the state is %r" % state)

        status, _, consent = idp.curl(location[len(idp.base):])
        require(status == 200, "the provider's authorization answered %d" % status)
        action, fields = form_of(consent)
        require(action.startswith(server.url().rstrip("/") + CALLBACK), "the form posts to %r" % action)
        status, headers, body = curl(server, CALLBACK, "-c", jar, "-b", jar, "--data-urlencode",
                                     "code=" + fields["code"], "--data-urlencode", "state=" + fields["state"])
        require(status == 200, "the callback answered %d: %r" % (status, body))
        require(body == ('<meta http-equiv="Refresh" content="0; URL=%sLogin?disable_oauth=TRUE" />'
                         % server.url()).encode(), "the answer page is %r" % body)
        cookie = headers.get("set-cookie", "")
        require(re.match(r"sessionId-[0-9a-f]+=[0-9a-f]{128}; .*HttpOnly; path=/$", cookie),
                "the answer set the cookie %r" % cookie)

        idp.set_mode("access_denied")
        other = os.path.join(server.work, "other-cookies")
        status, headers, _ = page(server, "/Login", other)
        require(status == 302, "the second login page answered %d" % status)
        _, _, consent = idp.curl(headers["location"][len(idp.base):])
        _, fields = form_of(consent)
        status, _, body = curl(server, CALLBACK, "-c", other, "-b", other, "--data-urlencode", "error=access_denied",
                               "--data-urlencode", "state=" + fields["state"])
        require(status == 500 and json.loads(body) == {"error": "access_denied"},
                "access_denied answered %d %r" % (status, body))
        e2e.stop_cleanly(server)
    finally:
        idp.stop()


LANDING = "OAuth/landing.html"
LANDING_TEXT = "Only for those logged in"


async def browser_login(start, profile):
    # The stand-in's certificate is of a CA the test made.
    async with Browser(profile, ["--ignore-certificate-errors"]) as browser:
        await browser.call("Page.navigate", url=start)
        # Where the browser is, when it is not back, goes into the failure.
        await browser.wait_for("(location.href === %s && document.body.innerText.trim() === %s) || "
                               "location.href + ' ' + document.documentElement.outerHTML.slice(0, 300)"
                               % (json.dumps(start), json.dumps(LANDING_TEXT)), "the way back to " + start)


def case_browser(server):
    """Chromium opens a page of the server's https endpoint that guests may not have, is sent to the provider,
    whose form post to the callback (with the state cookie, which is set only on a secure base) logs the session
    in, and the answer page takes it back to the page, now given to it."""
    import websockets  # noqa: F401

    write(os.path.join(server.work, "project"), LANDING, ("<html><body>%s</body></html>" % LANDING_TEXT).encode())
    secure_port = e2e.free_port()
    # Guests read no file: the page is only for those logged in, who are granted it.
    idp = serve_with_provider(server, ["https://127.0.0.1:%d" % secure_port],
                              ["USERGROUPS::__SystemUsers::FILES=" + json.dumps({"/" + LANDING: 1})])
    try:
        e2e.wait_for_listener(secure_port)
        start = "https://127.0.0.1:%d/%s" % (secure_port, LANDING)
        status, headers, _ = curl(server, "/" + LANDING)
        require(status == 302 and headers.get("location", "").startswith(idp.base + "/authorize?"),
                "a guest was answered %d %r for the page" % (status, headers.get("location")))
        asyncio.run(browser_login(start, tempfile.mkdtemp(prefix="chromium-", dir=server.work)))
        e2e.stop_cleanly(server)
    finally:
        idp.stop()


def main():
    e2e.CASES["oauth_login"] = case_login
    e2e.CASES["oauth_browser"] = case_browser
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
