"""Reads a diagnostics archive with Python's own gzip and tarfile modules, as a tool outside the server would.

Usage: read_diagnostics_archive.py <archive.tar.gz>
Prints the length of the inflated tar bytes, then one line per entry: its name, size, mode in octal, whether it
is a regular file and the content's SHA-256 in hexadecimal. Exit 1 when either module refuses the file.
"""

import gzip
import hashlib
import sys
import tarfile


def main():
    path = sys.argv[1]
    with open(path, "rb") as archive:
        inflated = gzip.decompress(archive.read())
    print(f"inflated {len(inflated)}")
    with tarfile.open(path, "r:gz") as archive:
        for member in archive.getmembers():
            content = archive.extractfile(member).read() if member.isreg() else b""
            digest = hashlib.sha256(content).hexdigest()
            print(f"{member.name} {member.size} {member.mode:o} {member.isreg()} {digest}")


if __name__ == "__main__":
    try:
        main()
    except (OSError, EOFError, tarfile.TarError) as error:
        print(f"refused: {error}")
        sys.exit(1)
