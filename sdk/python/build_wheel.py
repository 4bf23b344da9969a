#!/usr/bin/python3
"""Makes the wheel of orvix_extension (the extension side of a Python extension process) for the local package
directory, with the standard library alone: no network, no build tool.

    build_wheel.py OUTPUT_DIRECTORY

The wheel is the same byte for byte for the same sources (fixed file times and order), so that a requirements
file may pin its hash.
"""

import base64
import hashlib
import os
import sys
import zipfile

NAME = "orvix_extension"
VERSION = "1.0.0"
SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), NAME)
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
METADATA = """Metadata-Version: 2.1
Name: orvix_extension
Version: %s
Summary: The extension side of an OrvixSrv Python extension process: the connection back to the server, commands, listener calls, requests and events.
Requires-Python: >=3.9
""" % VERSION
WHEEL = """Wheel-Version: 1.0
Generator: orvix build_wheel
Root-Is-Purelib: true
Tag: py3-none-any
"""


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def build(output):
    os.makedirs(output, exist_ok=True)
    info = "%s-%s.dist-info" % (NAME, VERSION)
    files = []
    for name in sorted(os.listdir(SOURCES)):
        if name.endswith(".py"):
            with open(os.path.join(SOURCES, name), "rb") as source:
                files.append(("%s/%s" % (NAME, name), source.read()))
    files.append((info + "/METADATA", METADATA.encode("utf-8")))
    files.append((info + "/WHEEL", WHEEL.encode("utf-8")))
    record = "\n".join([record_line(path, data) for path, data in files] + [info + "/RECORD,,", ""])
    files.append((info + "/RECORD", record.encode("utf-8")))
    wheel = os.path.join(output, "%s-%s-py3-none-any.whl" % (NAME, VERSION))
    partial = wheel + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as archive:
        for path, data in files:
            entry = zipfile.ZipInfo(path, FIXED_TIME)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    os.replace(partial, wheel)
    return wheel


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: build_wheel.py OUTPUT_DIRECTORY")
    print(build(sys.argv[1]))
