#!/usr/bin/python3
"""The server's own pages as the real program writes them, driven by curl from the outside (the harness of
server_e2e.py): a missing file answered by the page template with its status text, the style sheet CUSTOM_CSS, written while the server runs, carried by every such page from then on, and the
server state document.

    server_pages_e2e.py --program PATH --project DIR CASE
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from files_e2e import curl, write  # noqa: E402
from server_e2e import require  # noqa: E402

NOT_FOUND_TEXT = b"<b>The resource cannot be found</b>"
STYLE = "main{outline:1px solid}"


def case_error_pages(server):
    """A 404 page comes from the page template, typed as HTML; a style sheet written at run time is
    accepted and appears in the pages written after it."""
    project = os.path.join(server.work, "project")
    write(project, "kept.txt", b"kept")
    server.start(options=["--requireAuth=0"])

    status, headers, body = curl(server, "/missing.txt")
    require(status == 404 and NOT_FOUND_TEXT in body, "a missing file was answered %d %r" % (status, body[:300]))
    require(headers.get("content-type", "").lower().startswith("text/html"), "its type %r" % headers)
    require(b"<!DOCTYPE html>" in body and STYLE.encode() not in body, "the page %r" % body[:300])

    status, _, body = curl(server, "/kept.txt")
    require((status, body) == (200, b"kept"), "a file was answered %d %r" % (status, body[:300]))

    written = e2e.ask(server, {"requestType": "ReadWrite", "commands": [
        {"symbol": "OrvixSrv.Config::CUSTOM_CSS", "writeValue": STYLE}]})
    e2e.succeeded(written)

    for target in ("/missing.txt", "/nowhere/"):
        def styled():
            status, _, body = curl(server, target)
            return status == 404 and NOT_FOUND_TEXT in body and ("<style>%s</style>" % STYLE).encode() in body
        e2e.wait_until(styled, "%s never carried the style sheet" % target, e2e.PATIENCE_SECONDS)
    e2e.stop_cleanly(server)


def server_states(server):
    """The documents of /Config/ServerState and its /v1 and /v2, which must be one."""
    documents = []
    for path in ("/Config/ServerState", "/Config/ServerState/v1", "/Config/ServerState/v2"):
        status, headers, body = curl(server, path)
        require(status == 200, "%s was answered %d %r" % (path, status, body[:300]))
        require(headers.get("content-type") == "application/json; charset=utf-8", "%s typed %r" % (path, headers))
        documents.append(json.loads(body))
    # The same record, but for the moment each was made.
    timeless = [{name: value for name, value in document.items() if name != "serverTime"} for document in documents]
    require(timeless[1:] == timeless[:1] * 2, "the documents differ: %r" % documents)
    return documents[0]


def case_server_state(server):
    """/Config/ServerState and its /v1 and /v2 give one JSON document; a browser that needs no login sees the
    whole record, a guest that must log in (here granted the page) the running state alone. /v3 is not a
    state."""
    e2e.set_project_name(server, e2e.PROJECT_NAME)
    server.start(options=["--requireAuth=0"])
    record = server_states(server)
    require(record.get("state") == 1 and record.get("projectName") == e2e.PROJECT_NAME and "pid" in record,
            "a browser that needs no login was told %r" % record)
    status, _, body = curl(server, "/Config/ServerState/v3")
    require(status == 404, "/v3 was answered %d %r" % (status, body[:300]))
    e2e.stop_cleanly(server)

    e2e.set_config(server, "USERGROUPS::__SystemGuests::FILES=" + json.dumps({"/Config/ServerState": 1}))
    server.start(options=["--requireAuth=2"])
    record = server_states(server)
    require(record == {"state": 1}, "a guest was told %r" % record)
    e2e.stop_cleanly(server)


def main():
    e2e.CASES["error_pages"] = case_error_pages
    e2e.CASES["server_state"] = case_server_state
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
