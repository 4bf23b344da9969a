#!/usr/bin/python3
"""Other machines reach the real program: its TLS endpoints with the certificate it makes or one of the
operator's own, and the pages of its address in a browser there (the harness of server_e2e.py, one server
start per case, a login required of every client):

- added_endpoint_certificate: the server makes its certificate at the start; then the machine gets an address
  (10.201.0.1) that certificate cannot name, and the administrator adds an https endpoint on it. The root
  downloaded from /ExportCertificate before the change (by the administrator; a guest gets the login page)
  verifies the new endpoint with curl --cacert and openssl s_client -verify_return_error -verify_ip, and
  headless Chromium, with that root as the one authority of a fresh NSS database of its own, opens the login
  page there; without the root Chromium refuses the certificate.
- own_certificate_kept: a certificate of the operator's own, written as base64 of its PEM into CERTIFICATE and
  KEY, serves the TLS endpoint; an endpoint added later on an address it does not name is served with it too,
  and /ExportCertificate hands that certificate out as OrvixSrv.cer.
- remote_origin: headless Chromium opens the login page at the server's address 10.200.0.1; the login form it
  posts there is refused 400 with a page that names "Disallowed Origin", the page's origin and
  ALLOWED_ORIGINS; once the administrator lists the origin there, a user logs in from that page and the sample
  page shows the project name, and the new one when the administrator changes it.

Each case runs in a network namespace of its own (unshare -rn) with the veth pair of server_e2e.py; without
the right to make one it exits 77, which CTest counts as skipped. A tool a case needs that is missing fails it.

    other_machines_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import base64
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from config_pages_e2e import Browser  # noqa: E402
from files_e2e import curl  # noqa: E402
from login_e2e import ADMIN_PASSWORD, administrator, start_logging_in, succeed  # noqa: E402
from login_pages_e2e import LOGIN_MARK, SHOWN, login_form, page, post_login  # noqa: E402
from server_e2e import ADMINISTRATOR, SERVER_ADDRESS, require  # noqa: E402

# An address the machine gets after its certificate was made, on the server's end of the veth pair.
LATE_ADDRESS = "10.201.0.1"
LATE_LINK = ["ip", "addr", "add", LATE_ADDRESS + "/30", "dev", "orvix0"]
CURL_UNTRUSTED = 60
PEM_BLOCK = b"-----BEGIN CERTIFICATE-----"
PAGE_TEXT = "document.body ? document.body.innerText : ''"
USER = "remote-operator"
USER_PASSWORD = "Rm7-remote-operator-Kd4"
RENAMED = "E2E project, seen from another machine"


def wait_for(probe, wanted, what):
    """Probes until `wanted` holds for the probe's value; the last value seen goes into the failure."""
    seen = []

    def holds():
        seen[:] = [probe()]
        return wanted(seen[0])
    try:
        e2e.wait_until(holds, what, e2e.PATIENCE_SECONDS)
    except e2e.Failure:
        raise e2e.Failure("%s (last seen: %r)" % (what, seen[0] if seen else None))
    return seen[0]


def tool(name):
    program = shutil.which(name)
    require(program is not None, name + " is not installed")
    return program


def endpoints_command(endpoints):
    # Replace: the list becomes this one.
    return {"symbol": "OrvixSrv.Config::ENDPOINTS", "writeValue": endpoints, "commandOptions": ["Replace"]}


async def write_endpoints(server, endpoints):
    admin = await administrator(server)
    try:
        await succeed(admin, [endpoints_command(endpoints)])
    finally:
        await admin.connection.close()


def administrator_jar(server):
    """A cookie jar of the administrator logged in with the login form."""
    jar = os.path.join(server.work, "admin-cookies.txt")
    tokens = []
    e2e.wait_until(lambda: tokens.append(login_form(server, jar)) or tokens[-1], "the login page was never served",
                   e2e.PATIENCE_SECONDS)
    status, _, answer = post_login(server, jar, userName=ADMINISTRATOR, password=ADMIN_PASSWORD,
                                   CSRF_TOKEN=tokens[-1])
    require(status == 200 and answer.get("sessionId"), "the administrator's login: %d %r" % (status, answer))
    return jar


def download_certificate(server, jar, file_name, kept_as=None):
    """The certificate download of the logged-in administrator, checked and kept as a file (`kept_as`, else
    its own name) in the working directory."""
    status, headers, body = curl(server, "/ExportCertificate", "-b", jar)
    require(status == 200 and headers.get("content-type") == "application/x-pem-file" and
            headers.get("content-disposition") == 'inline; filename="%s"' % file_name,
            "/ExportCertificate answered %d %r" % (status, headers))
    require(body.startswith(PEM_BLOCK) and body.count(PEM_BLOCK) == 1 and b"PRIVATE KEY" not in body,
            "/ExportCertificate gave %r" % body[:200])
    path = os.path.join(server.work, kept_as or file_name)
    with open(path, "wb") as file:
        file.write(body)
    return path


def check_guest_gets_login(server):
    status, body = page(server, "/ExportCertificate", os.path.join(server.work, "guest-cookies.txt"))
    require(status in (200, 401) and LOGIN_MARK in body and PEM_BLOCK not in body,
            "a guest's /ExportCertificate: %d %r" % (status, body[:200]))


def curl_with_root(root, host, port):
    """curl's exit code for the login page over TLS with the root as its one authority, and the status."""
    done = subprocess.run([tool("curl"), "-sS", "--max-time", "60", "--cacert", root, "-o", "/dev/null",
                           "-w", "%{http_code}", "https://%s:%d/Login" % (host, port)], capture_output=True, text=True)
    return done.returncode, done.stdout


def s_client_with_root(root, host, port):
    done = subprocess.run([tool("openssl"), "s_client", "-connect", "%s:%d" % (host, port), "-CAfile", root,
                           "-verify_return_error", "-verify_ip", host], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout + done.stderr


def served_certificate(host, port):
    """The DER bytes of the certificate the endpoint serves, unverified; None while it does not answer."""
    try:
        pem = ssl.get_server_certificate((host, port), timeout=30)
    except (OSError, ssl.SSLError):
        return None
    return ssl.PEM_cert_to_DER_cert(pem)


def trusting_environment(work, root):
    """Chromium's environment with a home of its own whose NSS database trusts the root alone."""
    home = tempfile.mkdtemp(prefix="home-", dir=work)
    database = "sql:" + os.path.join(home, ".pki", "nssdb")
    os.makedirs(os.path.join(home, ".pki", "nssdb"))
    for command in (["-N", "--empty-password"], ["-A", "-n", "orvix-root", "-t", "C,,", "-i", root]):
        done = subprocess.run([tool("certutil"), "-d", database] + command, capture_output=True, text=True)
        require(done.returncode == 0, "certutil %s failed: %s%s" % (command[0], done.stdout, done.stderr))
    return dict(os.environ, HOME=home)


async def login_page_over_tls(work, root, url):
    """Chromium without the root refuses the certificate; with it the login page loads and shows its form."""
    async with Browser(tempfile.mkdtemp(prefix="chromium-", dir=work),
                       environment=dict(os.environ, HOME=tempfile.mkdtemp(prefix="home-", dir=work))) as browser:
        navigated = await browser.call("Page.navigate", url=url)
        require(navigated.get("errorText") == "net::ERR_CERT_AUTHORITY_INVALID",
                "Chromium without the root opened %s: %r" % (url, navigated))
    async with Browser(tempfile.mkdtemp(prefix="chromium-", dir=work),
                       environment=trusting_environment(work, root)) as browser:
        navigated = await browser.call("Page.navigate", url=url)
        require("errorText" not in navigated, "Chromium trusting the root could not open %s: %r" % (url, navigated))
        await browser.wait_for_login_form("the login page over TLS")
        text = await browser.evaluate(PAGE_TEXT)
        require("User name" in text and "Password" in text, "the login page over TLS reads %r" % text)
        where = await browser.evaluate("location.origin + location.pathname")
        require(where == url, "Chromium shows %r, not %r" % (where, url))


def case_added_endpoint_certificate(server):
    """An https endpoint on an address the machine got after its certificate was made is verified with the
    root downloaded before, by curl, openssl s_client and Chromium."""
    import websockets  # noqa: F401

    start_logging_in(server)
    check_guest_gets_login(server)
    jar = administrator_jar(server)
    root = download_certificate(server, jar, "OrvixSrv.chain.cer")

    done = subprocess.run(LATE_LINK, capture_output=True, text=True)
    require(done.returncode == 0, "%s failed: %s" % (" ".join(LATE_LINK), done.stderr))
    port = e2e.free_port()
    added = "https://%s:%d" % (LATE_ADDRESS, port)
    asyncio.run(write_endpoints(server, [server.url().rstrip("/"), added]))

    # The endpoint may listen with the certificate of before until the new one has restarted it.
    wait_for(lambda: curl_with_root(root, LATE_ADDRESS, port), lambda outcome: outcome[0] == 0 and outcome[1].isdigit(),
             "curl --cacert never verified " + added)
    code, said = s_client_with_root(root, LATE_ADDRESS, port)
    require(code == 0 and "Verify return code: 0 (ok)" in said, "openssl s_client: %d\n%s" % (code, said[-2000:]))
    # The certificate was issued again from the same root: the download is the root of before.
    with open(download_certificate(server, jar, "OrvixSrv.chain.cer", "again.cer"), "rb") as again, \
            open(root, "rb") as before:
        require(again.read() == before.read(), "the root changed with the new certificate")
    asyncio.run(login_page_over_tls(server.work, root, added + "/Login"))
    e2e.stop_cleanly(server)


def own_certificate(work):
    """A certificate of the operator's own for a name the server never uses, and its key, in PEM."""
    certificate = os.path.join(work, "own.pem")
    key = os.path.join(work, "own.key")
    done = subprocess.run([tool("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                           certificate, "-days", "2", "-subj", "/CN=own.example", "-addext",
                           "subjectAltName=DNS:own.example"], capture_output=True, text=True)
    require(done.returncode == 0, "openssl req failed: %s" % done.stderr)
    with open(certificate, "rb") as file:
        certificate_pem = file.read()
    with open(key, "rb") as file:
        key_pem = file.read()
    return certificate_pem, key_pem


def fingerprint(der):
    return hashlib.sha256(der).hexdigest() if der is not None else None


def case_own_certificate_kept(server):
    """An operator's own certificate is never replaced: an endpoint added on an address it does not name is
    served with it, and the download is that certificate."""
    import websockets  # noqa: F401

    start_logging_in(server)
    certificate_pem, key_pem = own_certificate(server.work)
    own = fingerprint(ssl.PEM_cert_to_DER_cert(certificate_pem.decode()))
    first = "https://127.0.0.1:%d" % e2e.free_port()

    async def install():
        admin = await administrator(server)
        try:
            await succeed(admin, [{"symbol": "OrvixSrv.Config::CERTIFICATE",
                                   "writeValue": base64.b64encode(certificate_pem).decode()},
                                  {"symbol": "OrvixSrv.Config::KEY", "writeValue": base64.b64encode(key_pem).decode()}])
            await succeed(admin, [endpoints_command([server.url().rstrip("/"), first])])
        finally:
            await admin.connection.close()
    asyncio.run(install())
    first_port = int(first.rsplit(":", 1)[1])
    wait_for(lambda: fingerprint(served_certificate("127.0.0.1", first_port)), lambda seen: seen == own,
             first + " never served the own certificate")

    port = e2e.free_port()
    added = "https://%s:%d" % (SERVER_ADDRESS, port)
    asyncio.run(write_endpoints(server, [server.url().rstrip("/"), first, added]))
    wait_for(lambda: served_certificate(SERVER_ADDRESS, port), lambda seen: seen is not None, added + " never answered")
    for host, at in ((SERVER_ADDRESS, port), ("127.0.0.1", first_port)):
        require(fingerprint(served_certificate(host, at)) == own, "%s:%d serves another certificate" % (host, at))
    code, _ = curl_with_root(os.path.join(server.work, "own.pem"), SERVER_ADDRESS, port)
    require(code == CURL_UNTRUSTED, "curl took the own certificate for %s: %d" % (SERVER_ADDRESS, code))
    downloaded = download_certificate(server, administrator_jar(server), "OrvixSrv.cer")
    with open(downloaded, "rb") as file:
        require(fingerprint(ssl.PEM_cert_to_DER_cert(file.read().decode())) == own,
                "the download is not the own certificate")
    e2e.stop_cleanly(server)


async def origin_refused_then_allowed(server, profile):
    origin = "http://%s:%d" % (SERVER_ADDRESS, server.port)
    admin = await administrator(server)
    try:
        await succeed(admin, [{"symbol": "OrvixUserManagement.AddUser",
                               "writeValue": {"userName": USER, "password": USER_PASSWORD}}])
        async with Browser(profile) as browser:
            await browser.call("Page.navigate", url=origin + "/Login")
            await browser.wait_for_login_form("the login page at the server's address")
            # The form posted as the browser posts it, without the page's script: the refusal's own page.
            await browser.evaluate("(() => { document.getElementById('userName').value = %s; "
                                   "document.getElementById('password').value = %s; "
                                   "HTMLFormElement.prototype.submit.call(document.querySelector('form#login')); })()"
                                   % (json.dumps(USER), json.dumps(USER_PASSWORD)))
            await browser.wait_for("document.querySelector('form#login') === null && "
                                   "document.querySelector('[role=alert]') !== null", "the refusal's page")
            text = await browser.evaluate(PAGE_TEXT)
            for part in ("400", "Disallowed Origin", origin, "ALLOWED_ORIGINS"):
                require(part in text, "the refusal reads %r, without %r" % (text, part))

            await succeed(admin, [{"symbol": "OrvixSrv.Config::ALLOWED_ORIGINS",
                                   "writeValue": ["http://%s:%d" % (SERVER_ADDRESS.replace(".", "\\."), server.port)]}])
            await browser.call("Page.navigate", url=origin + "/")
            await browser.wait_for_login_form("the login form for the sample page")
            await browser.submit_login(USER, USER_PASSWORD)
            await browser.wait_for("%s === %s" % (SHOWN, json.dumps(e2e.PROJECT_NAME)), "the project name there")
            await succeed(admin, [{"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": RENAMED}])
            await browser.wait_for("%s === %s" % (SHOWN, json.dumps(RENAMED)), "the new project name there")
    finally:
        await admin.connection.close()


def case_remote_origin(server):
    """A browser at the server's own address of the namespace is refused with a page that says what lets it
    in, and is served once ALLOWED_ORIGINS lists its origin."""
    import websockets  # noqa: F401

    e2e.set_project_name(server, e2e.PROJECT_NAME)
    code, out, err = server.run_once("--initializeAdminPassword=" + ADMIN_PASSWORD)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    server.start(endpoints=e2e.ENDPOINTS, options=["--requireAuth=2"])
    e2e.wait_until(lambda: e2e.connects_from_other_machine(server.port),
                   "the server's address never took a connection", e2e.PATIENCE_SECONDS)
    asyncio.run(origin_refused_then_allowed(server, tempfile.mkdtemp(prefix="chromium-", dir=server.work)))
    e2e.stop_cleanly(server)


CASES = {
    "added_endpoint_certificate": case_added_endpoint_certificate,
    "own_certificate_kept": case_own_certificate_kept,
    "remote_origin": case_remote_origin,
}


def main():
    # Every case here runs in a network namespace of its own, made by the harness's entry.
    e2e.CASES.update(CASES)
    e2e.NAMESPACE_CASES += tuple(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
