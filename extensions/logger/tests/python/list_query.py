"""Runs a ListEvents page query with Python's own sqlite3 module, as a tool outside the server would.

Usage: list_query.py <database> <query file>
The query file holds the SQL text on its first line and one JSON parameter per further line (the locale
first). Prints the event ids in the order of the rows, each once per run of rows with the same id.
"""

import json
import sqlite3
import sys


def main():
    path, query_file = sys.argv[1], sys.argv[2]
    with open(query_file, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    sql, parameters = lines[0], [json.loads(line) for line in lines[1:]]
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    ids = []
    for row in connection.execute(sql, parameters):
        if not ids or ids[-1] != row[0]:
            ids.append(row[0])
    print(" ".join(str(i) for i in ids))
    return 0


if __name__ == "__main__":
    sys.exit(main())
