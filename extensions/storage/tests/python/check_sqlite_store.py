"""Checks a database written by the SQLite store with Python's own sqlite3 module.

Usage: check_sqlite_store.py DATABASE DOMAIN GUID ROWS

Passes (exit 0, prints "ok") when the file holds both tables with the guid column and the three indexes, one
row for DOMAIN carrying GUID, exactly ROWS value rows of that domain, exactly one root row (empty path and
name, parent 0) and every other row hanging below a row of the same domain.
"""

import sqlite3
import sys


def fail(reason):
    print(reason)
    sys.exit(1)


def main():
    if len(sys.argv) != 5:
        fail("usage: check_sqlite_store.py DATABASE DOMAIN GUID ROWS")
    path, domain, guid, rows = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    connection = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    tables = {name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    if not {"value", "domain"} <= tables:
        fail("tables: %s" % sorted(tables))
    columns = [row[1] for row in connection.execute("PRAGMA table_info(domain)")]
    if columns != ["id", "name", "version", "guid"]:
        fail("domain columns: %s" % columns)
    indexes = {name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
    if not {"value_index", "value_parent_index", "value_path_index"} <= indexes:
        fail("indexes: %s" % sorted(indexes))
    found = connection.execute("SELECT id, guid FROM domain WHERE name = ?", (domain,)).fetchall()
    if len(found) != 1 or found[0][1] != guid:
        fail("domain rows: %s" % found)
    domain_id = found[0][0]
    values = connection.execute("SELECT id, path, name, parentid FROM value WHERE domainid = ?", (domain_id,)).fetchall()
    if len(values) != rows:
        fail("value rows: %d, expected %d" % (len(values), rows))
    ids = {row[0] for row in values}
    roots = [row for row in values if row[3] == 0]
    if len(roots) != 1 or roots[0][1] != "" or roots[0][2] != "":
        fail("root rows: %s" % roots)
    orphans = [row for row in values if row[3] != 0 and row[3] not in ids]
    if orphans:
        fail("rows without a parent: %s" % orphans)
    print("ok")


if __name__ == "__main__":
    main()
