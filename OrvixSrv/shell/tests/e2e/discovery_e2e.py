#!/usr/bin/python3
"""The server's UPnP discovery from the outside: the real program announces its endpoint on the SSDP group,
answers searches and serves its description documents, each case inside a network namespace of its own
(unshare -rn) in which the group's traffic goes over the loopback interface and nowhere else. Without the
right to make one a case exits 77, which CTest counts as skipped.

    discovery_e2e.py --program PATH --project DIR CASE
"""

import hashlib
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

GROUP = "239.255.255.250"
STANDARD_PORT = 1900
ALTERNATE_PORT = 1910
VENDOR = "orvixsrv-project"
NAMESPACE_LINKS = [
    ["ip", "link", "set", "lo", "up"],
    ["ip", "link", "set", "lo", "multicast", "on"],
    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"],
]
# A delayed reply waits below MX * 500 ms, at most 2.5 s; what a loaded machine adds on top of that is
# allowed as much again.
DELAY_CEILING = 5.0
STATE_VARIABLES = ["endpoints", "architecture", "hostname", "version", "is_local"]


def device_uuid(directory):
    """What the server derives from its working directory: the first 16 bytes of the SHA-256 of the path,
    upper-case, 8-4-4-4-12."""
    digits = hashlib.sha256(os.path.realpath(directory).encode()).hexdigest()[:32].upper()
    return "-".join((digits[0:8], digits[8:12], digits[12:16], digits[16:20], digits[20:32]))


def headers_of(text):
    lines = text.split("\r\n")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().upper(), value.strip())
    return lines[0], headers


class GroupMember:
    """A member of the SSDP group on the loopback interface that keeps every datagram it hears."""

    def __init__(self, port):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind((GROUP, port))
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                               socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
        self.socket.settimeout(0.2)
        self.heard = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.listen, daemon=True)
        self.thread.start()

    def listen(self):
        while self.running:
            try:
                data, _ = self.socket.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.heard.append(data.decode(errors="replace"))

    def notifications(self, kind):
        """The NOTIFY messages of that kind ("ssdp:alive", "ssdp:byebye") heard so far, as header maps."""
        with self.lock:
            heard = list(self.heard)
        found = []
        for text in heard:
            first, headers = headers_of(text)
            if first == "NOTIFY * HTTP/1.1" and headers.get("NTS") == kind:
                found.append(headers)
        return found

    def wait_for(self, kind, count, what):
        e2e.wait_until(lambda: len(self.notifications(kind)) >= count, "%s: fewer than %d %s messages: %r" %
                       (what, count, kind, self.notifications(kind)), e2e.PATIENCE_SECONDS)
        return self.notifications(kind)

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


class Searcher:
    """A peer that sends M-SEARCH requests to the group from its own port on 127.0.0.1."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.socket.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        self.socket.bind(("127.0.0.1", 0))

    def search(self, lines, port=STANDARD_PORT):
        text = "M-SEARCH * HTTP/1.1\r\nHOST: %s:%d\r\nMAN: \"ssdp:discover\"\r\n" % (GROUP, port)
        text += "".join(line + "\r\n" for line in lines) + "\r\n"
        self.socket.sendto(text.encode(), (GROUP, port))

    def replies(self, count, seconds=e2e.PATIENCE_SECONDS):
        """Up to `count` replies as (seconds since the call, status line, headers); fewer when the ceiling
        passes first."""
        started = time.monotonic()
        got = []
        while len(got) < count:
            left = seconds - (time.monotonic() - started)
            if left <= 0:
                break
            self.socket.settimeout(left)
            try:
                data, _ = self.socket.recvfrom(65536)
            except socket.timeout:
                break
            first, headers = headers_of(data.decode(errors="replace"))
            got.append((time.monotonic() - started, first, headers))
        return got

    def close(self):
        self.socket.close()


def notification_types(uuid):
    return ["uuid:" + uuid, "upnp:rootdevice", "urn:%s:device:Basic:1" % VENDOR, "urn:%s:service:OrvixSrv:1" % VENDOR]


def check_alive_set(alive, uuid, port, what):
    """The four ssdp:alive messages of one announcement."""
    require(sorted(message.get("NT") for message in alive) == sorted(notification_types(uuid)),
            "%s: the NT values were %r" % (what, [message.get("NT") for message in alive]))
    for message in alive:
        for name, value in (("CACHE-CONTROL", "max-age=1800"), ("SERVER", "OS/0.0 UPnP/1.1"),
                            ("HOST", "%s:%d" % (GROUP, port)), ("SEARCHPORT.UPNP.ORG", str(port)),
                            ("CONFIGID.UPNP.ORG", "1")):
            require(message.get(name) == value, "%s: %s was %r" % (what, name, message.get(name)))
        require(message.get("BOOTID.UPNP.ORG", "").isdigit(), "%s: no boot id in %r" % (what, message))
        require(message.get("LOCATION", "").startswith("http://127.0.0.1:") and
                message["LOCATION"].endswith("/device_description.xml"), "%s: LOCATION %r" % (what, message))
        nt = message["NT"]
        wanted_usn = "uuid:" + uuid if nt.startswith("uuid:") else "uuid:%s::%s" % (uuid, nt)
        require(message.get("USN") == wanted_usn, "%s: USN %r for NT %r" % (what, message.get("USN"), nt))


def curl(url):
    """Status line, header lines and body of a GET with curl."""
    done = subprocess.run(["curl", "-s", "-S", "-i", "--max-time", str(e2e.PATIENCE_SECONDS), url],
                          capture_output=True, timeout=e2e.PATIENCE_SECONDS + 10)
    require(done.returncode == 0, "curl %s failed: %s" % (url, done.stderr.decode(errors="replace")))
    text = done.stdout.decode(errors="replace")
    head, _, body = text.partition("\r\n\r\n")
    first, headers = headers_of(head)
    return first, headers, body


def element(document, name):
    start = document.find("<%s>" % name)
    end = document.find("</%s>" % name)
    return document[start + len(name) + 2:end] if start >= 0 and end > start else None


def check_documents(location, uuid, server):
    """The device and service descriptions and the refusals of every other path, fetched with curl."""
    first, headers, body = curl(location)
    require(first.startswith("HTTP/1.1 200"), "the device description was answered %r" % first)
    require(headers.get("CONTENT-TYPE") == "text/xml; charset=utf-8", "its type was %r" % headers)
    require(headers.get("SERVER") == "Velmar HMI Server", "its Server header was %r" % headers.get("SERVER"))
    require("max-age=1800" in headers.get("CACHE-CONTROL", ""), "its Cache-Control was %r" % headers)
    require(element(body, "friendlyName") == "OrvixSrv-" + socket.gethostname(), "friendlyName in %s" % body)
    require(element(body, "UDN") == "uuid:" + uuid, "UDN in %s" % body)
    require(element(body, "presentationURL") == "http://127.0.0.1:%d/" % server.port, "presentationURL in %s" % body)

    base = location[:-len("/device_description.xml")]
    first, headers, body = curl(base + "/scpd.xml")
    require(first.startswith("HTTP/1.1 200"), "the service description was answered %r" % first)
    names = []
    values = {}
    for block in body.split("<stateVariable ")[1:]:
        names.append(element(block, "name"))
        values[element(block, "name")] = element(block, "defaultValue")
    require(names == STATE_VARIABLES, "the state variables were %r" % names)
    expected = {"endpoints": "http://127.0.0.1:%d" % server.port, "architecture": "linux-x64",
                "hostname": "localhost", "is_local": "1"}
    for name, value in expected.items():
        require(values.get(name) == value, "%s was %r" % (name, values.get(name)))
    require(values.get("version"), "no version in %s" % body)

    for path in ("/", "/DEVICE_DESCRIPTION.XML"):
        first, headers, body = curl(base + path)
        require(first.startswith("HTTP/1.1 500"), "%s was answered %r" % (path, first))
        require(headers.get("CONTENT-TYPE") == "application/json; charset=utf-8", "%s had %r" % (path, headers))
        require(json.loads(body) == {"error": "Unexpected"}, "%s answered %r" % (path, body))


def check_searches(uuid, port=STANDARD_PORT):
    """The answer rule as a peer meets it. A search that gets no answer is followed by one that does: the
    server reads and answers the requests in order, so the first reply then shows which one it answered."""
    marker = ["ST: uuid:" + uuid, "MX: 1"]
    cases = [
        (["ST: ssdp:all", "MX: 1"], "ssdp:all"),
        (["ST: SSDP:ALL", "MX: 1"], None),
        (["MX: 1"], None),
        (["ST: upnp", "MX: 1"], "upnp"),
    ]
    usns = ["uuid:" + uuid] + ["uuid:%s::%s" % (uuid, nt) for nt in notification_types(uuid)[1:]]
    for lines, answered_target in cases:
        searcher = Searcher()
        try:
            searcher.search(lines, port)
            searcher.search(marker, port)
            replies = searcher.replies(8 if answered_target else 4)
        finally:
            searcher.close()
        own = replies[:4] if answered_target else []
        if answered_target:
            require(len(replies) == 8, "%r: %d replies" % (lines, len(replies)))
            require([headers.get("USN") for _, _, headers in own] == usns,
                    "%r: the USNs were %r" % (lines, [headers.get("USN") for _, _, headers in own]))
            for _, first, headers in own:
                require(first == "HTTP/1.1 200 OK" and headers.get("ST") == answered_target,
                        "%r: a reply %r %r" % (lines, first, headers))
                require(headers.get("SEARCHPORT.UPNP.ORG") == str(port), "%r: SEARCHPORT %r" % (lines, headers))
        require(len(replies) > len(own) and replies[len(own)][2].get("ST") == "uuid:" + uuid,
                "%r: the marker's reply did not come next: %r" % (lines, replies))


def check_delays(uuid):
    """MX 5 delays the replies 10 to 2499 ms; MX 120 is held to 5 (without the limit three delays below the
    ceiling would come by chance about once in two thousand runs)."""
    for mx in ("5", "120", "120", "120"):
        searcher = Searcher()
        try:
            searcher.search(["ST: ssdp:all", "MX: " + mx])
            replies = searcher.replies(4)
        finally:
            searcher.close()
        require(len(replies) == 4, "MX %s: %d replies" % (mx, len(replies)))
        delay = replies[0][0]
        require(0.010 <= delay < DELAY_CEILING, "MX %s: the first reply came after %.3f s" % (mx, delay))


def start_announcing(server, member, uuid, port=STANDARD_PORT):
    e2e.set_config(server, "DISCOVERY=%d" % (1 if port == STANDARD_PORT else 2))
    server.start()
    alive = member.wait_for("ssdp:alive", 4, "the first announcement")
    check_alive_set(alive[:4], uuid, port, "the first announcement")
    return alive[0]["LOCATION"]


def case_announce_and_search(server):
    """With DISCOVERY 1 the server announces its endpoint about 3 s after it starts, answers searches by the
    rule, serves its documents, and withdraws the announcement when SIGTERM stops it."""
    uuid = device_uuid(server.work)
    member = GroupMember(STANDARD_PORT)
    try:
        location = start_announcing(server, member, uuid)
        check_searches(uuid)
        check_delays(uuid)
        check_documents(location, uuid, server)
        e2e.stop_cleanly(server)
        byebye = member.wait_for("ssdp:byebye", 4, "the stop")
        require(sorted(message.get("NT") for message in byebye) == sorted(notification_types(uuid)),
                "the byebye NT values were %r" % [message.get("NT") for message in byebye])
    finally:
        member.close()


def discovery_running(server):
    answer = e2e.ask(server, {"requestType": "ReadWrite", "commands": [{"symbol": "Diagnostics"}]})
    return e2e.succeeded(answer).get("DISCOVERY_RUNNING")


def write_discovery(server, value):
    answer = e2e.ask(server, e2e.server_config_command("DISCOVERY", value))
    require("error" not in answer, "writing DISCOVERY %d was answered %r" % (value, answer))


def case_switching(server):
    """DISCOVERY written while the server runs: 0 withdraws the announcement and stops answering, 1 announces
    and answers again, 2 moves everything to port 1910."""
    uuid = device_uuid(server.work)
    standard = GroupMember(STANDARD_PORT)
    alternate = GroupMember(ALTERNATE_PORT)
    try:
        start_announcing(server, standard, uuid)
        e2e.wait_until(lambda: discovery_running(server), "DISCOVERY_RUNNING never held", e2e.PATIENCE_SECONDS)

        write_discovery(server, 0)
        standard.wait_for("ssdp:byebye", 4, "DISCOVERY 0")
        e2e.wait_until(lambda: not discovery_running(server), "DISCOVERY_RUNNING held after DISCOVERY 0",
                       e2e.PATIENCE_SECONDS)

        write_discovery(server, 1)
        check_alive_set(standard.wait_for("ssdp:alive", 8, "DISCOVERY 1 again")[4:8], uuid, STANDARD_PORT,
                        "DISCOVERY 1 again")
        check_searches(uuid)

        write_discovery(server, 2)
        standard.wait_for("ssdp:byebye", 8, "DISCOVERY 2")
        check_alive_set(alternate.wait_for("ssdp:alive", 4, "DISCOVERY 2")[:4], uuid, ALTERNATE_PORT, "DISCOVERY 2")
        check_searches(uuid, ALTERNATE_PORT)
        require(discovery_running(server), "DISCOVERY_RUNNING did not hold on the alternate port")

        e2e.stop_cleanly(server)
        alternate.wait_for("ssdp:byebye", 4, "the stop")
    finally:
        standard.close()
        alternate.close()


CASES = {
    "announce_and_search": case_announce_and_search,
    "switching": case_switching,
}


def main():
    if os.environ.get(e2e.NAMESPACE_MARK) != "1":
        return e2e.in_own_namespace(sys.argv[1:], script=__file__)
    if not e2e.make_links(NAMESPACE_LINKS, "loopback route to the group"):
        return e2e.SKIPPED
    # Inside, the harness's entry runs the case in its fresh working directory; it knows this file's cases too.
    e2e.CASES.update(CASES)
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
