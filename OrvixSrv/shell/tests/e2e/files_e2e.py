#!/usr/bin/python3
"""The project's files as the real program serves them, driven by curl from the outside (the harness of
server_e2e.py: a fresh working directory holding the sample project, 127.0.0.1, a free port): the default
document, entity tags and 304, ranges, a large file in pieces, the headers of a file rule, a missing file
and the definitions files read at the start.

    files_e2e.py --program PATH --project DIR CASE
"""

import json
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

CHUNK_SIZE = 65536
SYNTAX = 263
FILE_NOT_FOUND = 264
SEGMENT_SIZE = 1000


def curl(server, path, *options):
    """The status, the headers (lower-case names; the last value of a name) and the body of one request."""
    program = shutil.which("curl")
    require(program is not None, "curl is not installed")
    done = subprocess.run([program, "-sS", "--path-as-is", "--max-time", "60", "-D", "-", *options,
                           server.url().rstrip("/") + path], capture_output=True)
    require(done.returncode == 0, "curl %s failed with %d: %s" % (path, done.returncode, done.stderr))
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def events_named(server, name):
    listed = e2e.ask(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "OrvixSqliteLogger.ListEvents", "limit": 1000,
         "filter": [{"path": "name", "comparator": "==", "value": name}]}]})
    return listed.get("readValue") or []


def write(project, relative, data, modified=None):
    path = os.path.join(project, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(data)
    if modified is not None:
        os.utime(path, (modified, modified))
    return path


def case_delivery(server):
    """The project's files with the default documents, entity tags and 304, byte ranges of at most one
    segment, a file above CHUNKSIZE whole, the header lines of a file rule with its groups, and a missing
    file answered 404 and logged with its URI."""
    project = os.path.join(server.work, "project")
    write(project, "tagged.bin", bytes(range(255)), modified=200)
    write(project, "app/index.html", b"<p>app index</p>")
    write(project, "both/Start.html", b"<p>start</p>")
    write(project, "both/index.html", b"<p>index</p>")
    segment_file = bytes(random.Random(5).randbytes(5000))
    write(project, "media.bin", segment_file)
    large = bytes(random.Random(6).randbytes(CHUNK_SIZE * 4 + 123))
    write(project, "large.bin", large)
    write(project, "img/photo.png", b"png")
    rules = [{"REGEX": "/img/(\\w+)\\.png", "FILESHTTPHEADERS": "X-Image: $1\r\nX-None: $2"}]
    e2e.set_config(server, "DEFAULTDOCUMENT=" + json.dumps(["Start.html", "index.html"]),
                   "CHUNKSIZE=%d" % CHUNK_SIZE, "VIDEOSEGMENTSIZE=%d" % SEGMENT_SIZE,
                   "FILESREGEX=" + json.dumps(rules),
                   # The server's diagnostics entries are kept, the not-found entry among them.
                   "DIAGNOSTICS_DOMAINS=" + json.dumps(["OrvixSrv"]))
    server.start()
    e2e.events_once_started(server)

    # The sample project's own page, found as the default document of "/".
    status, headers, body = curl(server, "/")
    require(status == 200 and b'id="value"' in body, "/ was answered %d %r" % (status, body[:200]))
    status, _, body = curl(server, "/app/?x=1")
    require((status, body) == (200, b"<p>app index</p>"), "/app/?x=1 was answered %d %r" % (status, body))
    status, _, body = curl(server, "/both/")
    require((status, body) == (200, b"<p>start</p>"), "/both/ was answered %d %r" % (status, body))

    status, headers, body = curl(server, "/tagged.bin")
    require(status == 200 and body == bytes(range(255)), "tagged.bin was answered %d" % status)
    require(headers.get("etag") == '"ff-c8"', "tagged.bin has the tag %r" % headers.get("etag"))
    status, headers, body = curl(server, "/tagged.bin", "-H", 'If-None-Match: "ff-c8"')
    require(status == 304 and body == b"", "the conditional request was answered %d %r" % (status, body))
    require(headers.get("etag") == '"ff-c8"', "the 304 carries the tag %r" % headers.get("etag"))

    status, headers, body = curl(server, "/media.bin", "-H", "Range: bytes=100-199")
    require((status, body) == (206, segment_file[100:200]), "a range in the file was answered %d" % status)
    require(headers.get("content-range") == "bytes 100-199/5000", "its range %r" % headers.get("content-range"))
    status, headers, body = curl(server, "/media.bin", "-H", "Range: bytes=0-")
    require((status, body) == (206, segment_file[:SEGMENT_SIZE]), "an open range was answered %d with %d bytes"
            % (status, len(body)))
    require(headers.get("content-range") == "bytes 0-%d/5000" % (SEGMENT_SIZE - 1),
            "the open range says %r" % headers.get("content-range"))
    status, _, body = curl(server, "/media.bin", "-H", "Range: bytes=6000-")
    require((status, body) == (200, segment_file), "a range past the end was answered %d" % status)

    status, headers, body = curl(server, "/large.bin")
    require(status == 200 and body == large, "the large file came with %d of %d bytes" % (len(body), len(large)))
    require(headers.get("content-length") == str(len(large)), "its length %r" % headers.get("content-length"))

    status, headers, _ = curl(server, "/img/photo.png")
    require(status == 200 and headers.get("x-image") == "photo", "the rule's header %r" % headers)
    require(headers.get("x-none") == "$2", "a group the rule lacks stays as written: %r" % headers.get("x-none"))

    status, _, body = curl(server, "/missing.txt?q=1")
    require(status == 404, "a missing file was answered %d" % status)

    def logged_once():
        found = [e2e.entry_parameters(event) for event in events_named(server, "FILE_ERROR_NOT_FOUND")]
        return [parameters for parameters in found if parameters.get("0") == "/missing.txt?q=1"]

    e2e.wait_until(lambda: len(logged_once()) == 1, "the missing file was logged %r" % logged_once(),
                   e2e.PATIENCE_SECONDS)
    e2e.stop_cleanly(server)


def case_definition_files(server):
    """A definitions file that does not parse is reported at the start with its name, the error name and the
    text; a missing one is not; the publish files go once the project is in place; RefreshDefinitions reads a
    file again, and a deleted file takes its definitions along."""
    project = os.path.join(server.work, "project")
    write(project, "Properties/orvix.project.Schema.json", b"")
    write(project, "Properties/orvix.framework.Schema.json", b'{"definitions": ')
    publish = write(project, "Properties/orvixpublish.config.json", b"{}")
    certificates = write(project, "orvixcertificates.config.json", b"{}")
    e2e.set_project_name(server, e2e.PROJECT_NAME)
    server.start()
    e2e.events_once_started(server)

    def reports():
        return {e2e.entry_parameters(event).get("0"): e2e.entry_parameters(event)
                for event in events_named(server, "ERROR_DEFINITION_FILE")}

    e2e.wait_until(lambda: {"project", "framework"} <= set(reports()), "reported %r" % reports(),
                   e2e.PATIENCE_SECONDS)
    found = reports()
    require(found["project"].get("1") == "SYNTAX", "the empty file was reported %r" % found["project"])
    require(found["project"].get("2") == "Unable to parse json, syntax error at 0",
            "the empty file's text %r" % found["project"])
    require(found["framework"].get("1") == "SYNTAX", "the broken file was reported %r" % found["framework"])
    require("general" not in found, "the shipped general definitions were reported: %r" % found)
    require(not os.path.exists(publish) and not os.path.exists(certificates), "the publish files stayed")

    # RefreshDefinitions reads a file again: an empty one is the store's syntax error, a good one enters its
    # definitions, and once it is deleted its definitions go with it.
    def refresh(name):
        return e2e.ask(server, {"requestType": "ReadWrite", "commands": [
            {"symbol": "RefreshDefinitions", "writeValue": name}]})

    def code_and_reason(command):
        error = command.get("error") or {}
        return error.get("code", 0), error.get("reason") or ""

    def project_definitions():
        read = e2e.ask(server, {"requestType": "ReadWrite", "commands": [
            {"symbol": "GetDefinitions", "writeValue": {"type": "project"}}]})
        return json.dumps(e2e.succeeded(read))

    empty = refresh("project")
    require(code_and_reason(empty) == (SYNTAX, "Unable to parse json, syntax error at 0"),
            "the empty file was refreshed with %r" % empty)
    path = write(project, "Properties/orvix.project.Schema.json",
                 json.dumps({"definitions": {"project.Point": {"type": "object"}}}).encode())
    e2e.succeeded(refresh("project"))
    require("project.Point" in project_definitions(), "the definitions read %s" % project_definitions())
    os.remove(path)
    gone = refresh("project")
    require(code_and_reason(gone)[0] == FILE_NOT_FOUND, "the deleted file was refreshed with %r" % gone)
    require("project.Point" not in project_definitions(), "the definitions stayed: %s" % project_definitions())
    e2e.stop_cleanly(server)


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    e2e.CASES["delivery"] = case_delivery
    e2e.CASES["definition_files"] = case_definition_files
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
