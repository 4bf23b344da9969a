"""Checks with Python's own JSON reader that every .json file below a directory is one valid JSON text in
UTF-8. Prints each file that is not and exits with 1 when there was one."""
import json
import os
import sys


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: check_json_files.py DIRECTORY", file=sys.stderr)
        return 2
    bad = 0
    checked = 0
    for folder, _, files in os.walk(sys.argv[1]):
        for name in files:
            if not name.endswith(".json"):
                continue
            path = os.path.join(folder, name)
            checked += 1
            try:
                with open(path, encoding="utf-8") as stream:
                    json.load(stream)
            except (ValueError, UnicodeDecodeError) as error:
                print(f"{path}: {error}", file=sys.stderr)
                bad += 1
    if checked == 0:
        print("no .json file found", file=sys.stderr)
        return 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
