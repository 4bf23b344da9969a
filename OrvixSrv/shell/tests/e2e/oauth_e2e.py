#!/usr/bin/python3
"""OAuth 2.0 login of the real program against the stand-in identity provider (OrvixSrv/auth/tests/oauth_idp.py)
on 127.0.0.1, with the test authentication extension OrvixOAuthTestAuth (built into test-extensions/) for the
provider's domain: the login page's redirect and the callback with curl, the whole login in headless Chromium,
and the provider's client secret, which no answer, read, subscription, page or export gives out while the login
goes on using it.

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
from login_e2e import stored_secrets  # noqa: E402
from login_pages_e2e import TOKEN, post_login  # noqa: E402
from server_e2e import ADMINISTRATOR, require  # noqa: E402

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


def provider_of(idp):
    """The stand-in as the default provider, with the client secret it expects."""
    with open(idp.ca, "rb") as file:
        ca = base64.b64encode(file.read()).decode()
    return {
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


def serve_with_provider(server, endpoints=(), settings=(), configured=True):
    """The stand-in provider and the server with it as the default provider (unless not `configured`), on http
    and `endpoints`, with further `settings`."""
    idp = StandInProvider(server.work)
    code, out, err = server.run_once("--initializeAdminPassword=" + ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    provider = ["OAUTHAUTHORIZATION_2_0=" + json.dumps({"Corp": provider_of(idp)})] if configured else []
    e2e.set_config(server, *provider,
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


def oauth_login(server, idp, jar):
    """A whole login through the provider with curl: the login page's redirect, the provider's consent and its
    form post to the callback. The callback's status, headers and body."""
    status, headers, _ = page(server, "/Login", jar)
    require(status == 302 and headers.get("location", "").startswith(idp.base + "/authorize?"),
            "the login page answered %d %r" % (status, headers.get("location")))
    status, _, consent = idp.curl(headers["location"][len(idp.base):])
    require(status == 200, "the provider's authorization answered %d" % status)
    _, fields = form_of(consent)
    return curl(server, CALLBACK, "-c", jar, "-b", jar, "--data-urlencode", "code=" + fields["code"],
                "--data-urlencode", "state=" + fields["state"])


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


# ---- The client secret

PLAIN_SECRET = "orvix-secret"  # the one the stand-in provider expects
MASK = "********"
SECRET_KEY = "OAUTHAUTHORIZATION_CLIENTSECRET"
PROVIDERS = "OrvixSrv.Config::OAUTHAUTHORIZATION_2_0"
CORP = PROVIDERS + "::Corp"
CORP_SECRET = CORP + "::" + SECRET_KEY


def secrets_in(value):
    """Every client secret the value holds, wherever it holds one."""
    found = []
    if isinstance(value, dict):
        for key, member in value.items():
            if key == SECRET_KEY:
                found.append(member)
            else:
                found.extend(secrets_in(member))
    elif isinstance(value, list):
        for element in value:
            found.extend(secrets_in(element))
    return found


def shows_only_the_mask(name, value, secrets=None):
    """The value holds the secret, masked (or `secrets` are the places to look at), and never the plain one."""
    shown = secrets_in(value) if secrets is None else secrets
    require(shown and all(secret == MASK for secret in shown), "%s shows the secret as %r: %r" % (name, shown, value))
    require(PLAIN_SECRET not in json.dumps(value), "%s gives out the plain secret: %r" % (name, value))


async def administrator_client(server):
    client = await e2e.connect(server)
    answer = await client.ask("ReadWrite", [{"symbol": "Login", "writeValue": {"userName": ADMINISTRATOR,
                                                                              "password": ADMIN_PASSWORD}}])
    require(not e2e.errors_of(answer), "the administrator's login failed: %r" % answer)
    return client


async def answered(client, commands, request_type="ReadWrite"):
    answer = await client.ask(request_type, commands)
    require(not e2e.errors_of(answer), "%s failed: %r" % ([c["symbol"] for c in commands], answer))
    return answer["commands"]


async def subscription_runs(client, symbol, runs):
    """The first `runs` answers of a subscription that sends the symbol at every run."""
    request_id = 900
    await client.connection.send(json.dumps({"requestType": "Subscription", "intervalTime": 200, "id": request_id,
                                             "commands": [{"symbol": symbol, "commandOptions": ["Poll"]}]}))
    seen = []
    while len(seen) < runs:
        answer = json.loads(await asyncio.wait_for(client.connection.recv(), e2e.PATIENCE_SECONDS))
        if answer.get("id") == request_id:
            require(not e2e.errors_of(answer), "the subscription was answered %r" % answer)
            seen.append(answer)
    await client.connection.send(json.dumps({"requestType": "Unsubscribe", "id": request_id}))
    return seen


async def reads_of_the_secret(server, provider, roads):
    """As administrator: writes the provider, then reads it every way a client can; each answer goes into
    `roads` by name. Then writes the mask back as a client does that writes what it read."""
    client = await administrator_client(server)
    (written,) = await answered(client, [{"symbol": PROVIDERS, "writeValue": {"Corp": provider}}])
    roads["the write's answer"] = written
    shows_only_the_mask("the write's answer", written.get("readValue"))
    # A write that asks for the value before it (which a client's answer does not carry back).
    (scoped,) = await answered(client, [{"symbol": CORP + "::OAUTHAUTHORIZATION_SCOPE", "writeValue": "openid",
                                         "extensionData": {"OrvixSrv": {"previousValue": None}}}])
    roads["a write with its previous value"] = scoped
    require(PLAIN_SECRET not in json.dumps(scoped), "a write's answer gives out the secret: %r" % scoped)

    reads = [PROVIDERS.split("::")[0], PROVIDERS, CORP, CORP_SECRET]
    for symbol, command in zip(reads, await answered(client, [{"symbol": symbol} for symbol in reads])):
        roads[symbol] = command
        value = command.get("readValue")
        shows_only_the_mask(symbol, value, [value] if symbol == CORP_SECRET else None)
    as_read = roads[CORP]["readValue"]

    for full in (False, True):
        (command,) = await answered(client, [{"symbol": "GetConfiguration", "writeValue": {
            "name": "default", "domain": "OrvixSrv", "full": full}}])
        roads["GetConfiguration full %s" % full] = command
        shows_only_the_mask("GetConfiguration", command.get("readValue"))
    (command,) = await answered(client, [{"symbol": "Export", "writeValue": {"name": "default",
                                                                             "domain": "OrvixSrv"}}])
    roads["the command Export"] = command
    shows_only_the_mask("the command Export", command.get("readValue"))

    for index, run in enumerate(await subscription_runs(client, CORP, 2)):
        roads["the subscription's run %d" % index] = run
        shows_only_the_mask("the subscription's run %d" % index, run)

    # Written back as read: the provider with the mask, the mask alone.
    for symbol, value in ((CORP, as_read), (CORP_SECRET, MASK)):
        (command,) = await answered(client, [{"symbol": symbol, "writeValue": value}])
        roads["the mask written back to " + symbol] = command
    await client.connection.close()
    return as_read


async def masked_on_the_page(server, profile, cookie):
    """The configuration page in Chromium, with the administrator's session: the providers' field shows the
    mask."""
    field = "document.getElementById('field-OAUTHAUTHORIZATION_2_0')"
    async with Browser(profile) as browser:
        name, value = cookie
        await browser.call("Network.enable")
        await browser.call("Network.setCookie", name=name, value=value, url=server.url())
        await browser.call("Page.navigate", url=server.url() + "Config/OrvixSrv")
        await browser.wait_for("%s !== null && %s.value !== ''" % (field, field), "the providers on the page")
        return json.loads(await browser.evaluate(field + ".value"))


def session_cookie(jar):
    """The session cookie in a curl cookie jar."""
    with open(jar) as file:
        for line in file:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 7 and parts[5].startswith("sessionId-"):
                return parts[5], parts[6]
    raise e2e.Failure("the cookie jar holds no session")


def logs_in(server, idp, jar):
    status, headers, body = oauth_login(server, idp, jar)
    return status == 200 and re.match(r"sessionId-[0-9a-f]+=[0-9a-f]{128}; ", headers.get("set-cookie", "")), \
        (status, headers.get("set-cookie"), body[:300])


def case_secret(server):
    """As administrator the provider is written with its client secret; the write's answer, a write's previous
    value, reads of the configuration, of the provider and of its secret, GetConfiguration, the command Export,
    a subscription, the configuration page in Chromium and /Export/OrvixSrv with the filter and without show the
    mask "********" in its place and never the secret nor its stored (protected) text. Written back, the mask
    keeps the secret, and so does an import of the export: the login through the provider still succeeds. A new
    secret replaces it: the provider refuses the login until the right one is written again."""
    import websockets  # noqa: F401

    idp = serve_with_provider(server, configured=False)
    try:
        # The administrator's own session for the downloads and the page, from the login page's form.
        jar = os.path.join(server.work, "administrator")
        status, _, body = curl(server, "/Login?disable_oauth=true&Content=__HMI_DIAG__", "-c", jar, "-b", jar)
        token = TOKEN.search(body)
        require(status == 200 and token, "the login page answered %d %r" % (status, body[:300]))
        status, _, answer = post_login(server, jar, userName=ADMINISTRATOR, password=ADMIN_PASSWORD,
                                       CSRF_TOKEN=token.group(1).decode())
        require(status == 200 and answer.get("sessionId"), "the administrator's login answered %d %r"
                % (status, answer))

        roads = {}
        as_read = asyncio.run(reads_of_the_secret(server, provider_of(idp), roads))
        require(as_read.get("OAUTHAUTHORIZATION_SCOPE") == "openid", "the provider reads %r" % as_read)

        exports = {}
        for path in ("/Export/OrvixSrv?Filter=OAUTHAUTHORIZATION_2_0", "/Export/OrvixSrv?Filter=OAUTHAUTHORIZATION_2_0::Corp",
                     "/Export/OrvixSrv"):
            status, _, body = curl(server, path, "-b", jar)
            require(status == 200, "%s answered %d %r" % (path, status, body[:300]))
            exports[path] = json.loads(body)
            roads[path] = exports[path]
            shows_only_the_mask(path, exports[path]["commands"][0].get("writeValue"))

        shown = asyncio.run(masked_on_the_page(server, tempfile.mkdtemp(prefix="chromium-", dir=server.work),
                                               session_cookie(jar)))
        roads["the configuration page"] = shown
        shows_only_the_mask("the configuration page", shown)

        # An import of the filtered export, as a client restores it.
        client_roads = {}

        async def import_export():
            client = await administrator_client(server)
            commands = exports["/Export/OrvixSrv?Filter=OAUTHAUTHORIZATION_2_0"]["commands"]
            (command,) = await answered(client, [{"symbol": "Import", "writeValue": {"commands": commands}}])
            client_roads["the import's answer"] = command
            await client.connection.close()
        asyncio.run(import_export())
        roads.update(client_roads)

        # What the mask stood for is still the secret the provider expects.
        ok, seen = logs_in(server, idp, os.path.join(server.work, "kept"))
        require(ok, "after the mask was written back the login was answered %r" % (seen,))
        e2e.stop_cleanly(server)

        rows, _ = stored_secrets(server)
        require(len(rows) == 1, "the storage holds the secrets %r" % rows)
        stored = rows[0][1]
        require(isinstance(stored, str) and stored not in ("", PLAIN_SECRET, MASK), "the secret is stored as %r" % stored)
        for name, value in roads.items():
            require(stored not in json.dumps(value), "%s gives out the stored secret: %r" % (name, value))

        # A new secret replaces the stored one, and is used.
        server.start(options=["--requireAuth=2"])

        async def write_secret(secret):
            client = await administrator_client(server)
            (command,) = await answered(client, [{"symbol": CORP_SECRET, "writeValue": secret}])
            await client.connection.close()
            return command
        replaced = asyncio.run(write_secret("not-the-provider-secret"))
        require(replaced.get("readValue") == MASK, "the new secret was answered %r" % replaced)
        ok, seen = logs_in(server, idp, os.path.join(server.work, "replaced"))
        require(not ok, "the provider took a secret it does not know: %r" % (seen,))
        asyncio.run(write_secret(PLAIN_SECRET))
        ok, seen = logs_in(server, idp, os.path.join(server.work, "restored"))
        require(ok, "with the right secret again the login was answered %r" % (seen,))
        e2e.stop_cleanly(server)
        rows, _ = stored_secrets(server)
        require(len(rows) == 1 and rows[0][1] not in (stored, PLAIN_SECRET, MASK),
                "the new secret is stored as %r" % rows)
    finally:
        idp.stop()


def main():
    e2e.CASES["oauth_login"] = case_login
    e2e.CASES["oauth_browser"] = case_browser
    e2e.CASES["oauth_secret"] = case_secret
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
