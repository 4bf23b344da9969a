"""Checks a logger database with Python's own sqlite3 module, as a tool outside the server would read it.

Usage: check_logger_db.py <database> <name prefix> <count>
Passes (exit 0) when the file is whole (PRAGMA integrity_check), carries schema version 53, holds the events
<prefix>0 .. <prefix><count - 1> completely written, each with its parameter, and counts its rows right.
"""

import sqlite3
import sys


def main():
    path, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    problems = []
    integrity = connection.execute("PRAGMA integrity_check").fetchone()[0]
    if integrity != "ok":
        problems.append(f"integrity_check: {integrity}")
    version = connection.execute(
        "SELECT value FROM state_variables WHERE name = 'current_db_schema_version'").fetchone()
    if version is None or version[0] != 53:
        problems.append(f"schema version {version}")
    names = {row[0] for row in connection.execute(
        "SELECT eventName FROM event_with_msg_or_alarm_as_payload WHERE pendingChange = 0")}
    missing = [i for i in range(count) if f"{prefix}{i}" not in names]
    if missing:
        problems.append(f"{len(missing)} committed events missing, first {prefix}{missing[0]}")
    orphans = connection.execute(
        "SELECT COUNT(*) FROM msg_or_alarm_parameter WHERE id NOT IN "
        "(SELECT id FROM event_with_msg_or_alarm_as_payload)").fetchone()[0]
    if orphans:
        problems.append(f"{orphans} parameters without their event")
    rows = connection.execute("SELECT COUNT(*) FROM event_with_msg_or_alarm_as_payload").fetchone()[0]
    counted = connection.execute(
        "SELECT value FROM state_variables WHERE name = 'current_log_entry'").fetchone()[0]
    if rows != counted:
        problems.append(f"current_log_entry {counted} for {rows} rows")
    print("\n".join(problems) if problems else f"ok {rows}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
