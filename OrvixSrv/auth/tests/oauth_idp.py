#!/usr/bin/python3
"""A stand-in identity provider for the OAuth 2.0 login tests.

HTTPS on 127.0.0.1 with a CA and server certificate it makes into --dir (ca.pem, cert.pem, key.pem), then it
writes its port to <dir>/port. Endpoints:
  GET  /authorize    auto-consent: a page whose form posts code (or access_token) and state to redirect_uri
  POST /token        checks client id and secret and the code, answers {"access_token": <RS256 token>}
  GET  /keys         the key set (n and e of the signing key, kid "k1")
  GET  /logout       end session: back to post_logout_redirect_uri
  POST /control      {"mode": ...} switches how tokens and answers come out (below)
  GET  /control      {"mode", "keys_fetches", "token_bodies"}
Modes: normal, no_exp, unknown_kid, hs256, expired, access_denied, silent (the token endpoint never answers).
"""

import argparse
import base64
import datetime
import html
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID
import ipaddress


def b64url_uint(number):
    data = number.to_bytes((number.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_certificates(directory):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Orvix Test IdP Root")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(1).not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    leaf = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(2)
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(directory, "ca.pem"), "wb") as out:
        out.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(directory, "cert.pem"), "wb") as out:
        out.write(leaf.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(directory, "key.pem"), "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption()))


class Provider:
    def __init__(self, options):
        self.options = options
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.mode = "normal"
        self.codes = {}
        self.keys_fetches = 0
        self.token_bodies = []
        self.lock = threading.Lock()

    def token(self, nonce=None):
        now = int(time.time())
        claims = {"iss": self.options.issuer, "sub": self.options.user, "aud": self.options.client_id,
                  "iat": now, "exp": now + 600, "name": self.options.user}
        if nonce:
            claims["nonce"] = nonce
        headers = {"kid": "k1"}
        if self.mode == "no_exp":
            del claims["exp"]
        elif self.mode == "expired":
            claims["exp"] = now - 120
            claims["iat"] = now - 900
        elif self.mode == "unknown_kid":
            headers["kid"] = "k-unknown"
        if self.mode == "hs256":
            return jwt.encode(claims, "shared-secret-of-at-least-32-bytes!", algorithm="HS256", headers=headers)
        return jwt.encode(claims, self.key, algorithm="RS256", headers=headers)

    def jwks(self):
        numbers = self.key.public_key().public_numbers()
        return {"keys": [{"kty": "RSA", "kid": "k1", "use": "sig", "alg": "RS256",
                          "n": b64url_uint(numbers.n), "e": b64url_uint(numbers.e)}]}


def handler_for(provider):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def answer(self, status, body, content_type="application/json", headers=()):
            data = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def read_body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length).decode() if length else ""

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            if url.path == "/keys":
                with provider.lock:
                    provider.keys_fetches += 1
                self.answer(200, json.dumps(provider.jwks()))
            elif url.path == "/authorize":
                self.authorize(query)
            elif url.path == "/logout":
                target = query.get("post_logout_redirect_uri")
                if target:
                    self.answer(302, "", "text/plain", [("Location", target)])
                else:
                    self.answer(200, "signed out", "text/plain")
            elif url.path == "/control":
                with provider.lock:
                    state = {"mode": provider.mode, "keys_fetches": provider.keys_fetches,
                             "token_bodies": provider.token_bodies}
                self.answer(200, json.dumps(state))
            else:
                self.answer(404, "not here", "text/plain")

        def authorize(self, query):
            redirect = query.get("redirect_uri", "")
            if query.get("client_id") != provider.options.client_id or not redirect:
                self.answer(400, "unknown client", "text/plain")
                return
            fields = {"state": query.get("state", "")}
            if provider.mode == "access_denied":
                fields["error"] = "access_denied"
            elif query.get("response_type") == "token":
                fields["access_token"] = provider.token()
            else:
                code = secrets.token_urlsafe(16)
                with provider.lock:
                    provider.codes[code] = redirect
                fields["code"] = code
            inputs = "".join('<input type="hidden" name="%s" value="%s">' % (html.escape(k), html.escape(v))
                             for k, v in fields.items())
            page = ('<html><body onload="document.forms[0].submit()"><form method="post" action="%s">%s'
                    '</form></body></html>' % (html.escape(redirect), inputs))
            self.answer(200, page, "text/html")

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            body = self.read_body()
            if url.path == "/control":
                with provider.lock:
                    provider.mode = json.loads(body)["mode"]
                self.answer(200, "{}")
                return
            if url.path != "/token":
                self.answer(404, "not here", "text/plain")
                return
            with provider.lock:
                provider.token_bodies.append(body)
                mode = provider.mode
            if mode == "silent":
                # Never answers; the connection ends when the client gives up.
                while self.rfile.read(1):
                    pass
                return
            form = dict(urllib.parse.parse_qsl(body))
            if (form.get("client_id") != provider.options.client_id
                    or form.get("client_secret") != provider.options.client_secret):
                self.answer(401, json.dumps({"error": "invalid_client"}))
                return
            with provider.lock:
                known = provider.codes.pop(form.get("code", ""), None)
            if known is None or form.get("grant_type") != "authorization_code":
                self.answer(400, json.dumps({"error": "invalid_grant"}))
                return
            self.answer(200, json.dumps({"access_token": provider.token(), "token_type": "Bearer"}))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--issuer", default="https://idp.orvix.test")
    parser.add_argument("--client-id", default="orvix-client")
    parser.add_argument("--client-secret", default="orvix-secret")
    parser.add_argument("--user", default="alice")
    options = parser.parse_args()
    make_certificates(options.dir)
    provider = Provider(options)
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(provider))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(options.dir, "cert.pem"), os.path.join(options.dir, "key.pem"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(options.dir, "port")
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    # Ends with its parent: the test closes the pipe on standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
