#!/usr/bin/env python3
"""One whole update in a sandbox: two drives and a CD-ROM drive, cont.ini in
the profile, the application installed in two folders, its SQLite database,
and the update package served from 127.0.0.1. Runs in the window when there
is a display (press "Uscita" to finish), headless otherwise; then prints the
run log and what changed."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import sandbox  # noqa: E402


def main():
    if len(sys.argv) > 1:
        sandbox.BIN_DIR = os.path.abspath(sys.argv[1])
    box = sandbox.Sandbox()
    server = sandbox.UpdateServer()
    try:
        box.install("C:\\Programmi\\VUVidedi")
        box.install("D:\\Condivisi\\VUVidedi")
        box.install("E:\\VUVidedi")  # on the CD-ROM drive: left alone
        windowed = bool(os.environ.get("DISPLAY"))
        print("Sandbox:        %s" % box.root)
        print("Drives:         %s" % box.drives_variable())
        print("Update package: %s" % server.url)
        print("Running qdlulir %s..." % ("in its window (press \"Uscita\" to finish)" if windowed else "headless"))
        print()
        process = box.start(server.url, headless=not windowed, capture=False)
        status = process.wait()
        print()
        print("Run log (%s):" % box.log_path())
        for line in open(box.log_path(), "rb").read().decode("utf-8", "replace").split("\r\n"):
            if line:
                print("  " + line)
        print()
        outcomes = {0: "updated", 1: "not updated or not available", 2: "installation not found", 3: "failed"}
        print("Outcome: exit status %d (%s)" % (status, outcomes.get(status, "?")))
        for folder in ("C:\\Programmi\\VUVidedi\\", "D:\\Condivisi\\VUVidedi\\", "E:\\VUVidedi\\"):
            state = "new" if b"nuovo" in box.read(folder + "VUVidedi.exe") else "old"
            print("  %-26s VUVidedi.exe is the %s version" % (folder, state))
        tables, index_columns, _ = box.database_schema()
        print("  database: tables %s; index prod on %s" % (sorted(tables), index_columns))
        return status
    finally:
        server.close()
        if not os.environ.get("QDLULIR_DEMO_KEEP"):
            box.close()


if __name__ == "__main__":
    sys.exit(main())
