#!/usr/bin/env python3
"""One whole update in a sandbox: two drives and a CD-ROM drive, cont.ini in
the profile, the application installed in two folders, its SQLite database,
and the update package served from 127.0.0.1. Runs in the window when there
is a display (press "Uscita" to finish), headless otherwise; then prints the
run log and what changed.

    demo.py [BIN_DIR] [--signed PRIVATE_KEY]

BIN_DIR is the folder of the built program (build/bin by default).

With --signed (for a program built with the matching public key) the package
is signed with scripts/sign-package.sh and served with its signature; a
second, headless run then gets the same package with one byte changed and
refuses it."""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import sandbox  # noqa: E402

OUTCOMES = {0: "updated", 1: "in use", 2: "installation not found", 3: "failed", 4: "not needed",
            5: "not available", 6: "package refused", 7: "stopped"}
FOLDERS = ("C:\\Programmi\\VUVidedi\\", "D:\\Condivisi\\VUVidedi\\", "E:\\VUVidedi\\")


def signature_of(package, private_key):
    """The vendor's routine: scripts/sign-package.sh sign KEY VUVidedi.zip."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "VUVidedi.zip")
        with open(path, "wb") as out:
            out.write(package)
        # The script checks the package with the qdlulir-pack built beside the program.
        pack = os.path.join(sandbox.BIN_DIR, "qdlulir-pack")
        subprocess.run(["bash", os.path.join(HERE, "sign-package.sh"), "sign", private_key, path],
                       check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, QDLULIR_PACK=pack))
        with open(path + ".sig", "rb") as signature:
            return signature.read()


def new_sandbox():
    box = sandbox.Sandbox()
    for folder in FOLDERS:
        box.install(folder)  # the one on the CD-ROM drive E: is left alone
    return box


def print_log(box):
    print("Run log (%s):" % box.log_path())
    for line in open(box.log_path(), "rb").read().decode("utf-8", "replace").split("\r\n"):
        if line:
            print("  " + line)
    print()


def run(server, windowed, title):
    """One run in a new sandbox; prints the log and what changed."""
    box = new_sandbox()
    try:
        print("== %s" % title)
        print("Sandbox:        %s" % box.root)
        print("Drives:         %s" % box.drives_variable())
        print("Update package: %s%s" % (server.url, " (+ .sig)" if server.signature else ""))
        print("Running qdlulir %s..." % ("in its window (press \"Uscita\" to finish)" if windowed else "headless"))
        print()
        process = box.start(server.url, headless=not windowed, capture=False)
        status = process.wait()
        print()
        print_log(box)
        print("Outcome: exit status %d (%s)" % (status, OUTCOMES.get(status, "?")))
        for folder in FOLDERS:
            state = "new" if b"nuovo" in box.read(folder + "VUVidedi.exe") else "old"
            print("  %-26s VUVidedi.exe is the %s version" % (folder, state))
        tables, index_columns, _ = box.database_schema()
        print("  database: tables %s; index prod on %s" % (sorted(tables), index_columns))
        print()
        return status
    finally:
        if not os.environ.get("QDLULIR_DEMO_KEEP"):
            box.close()


def main(arguments):
    parser = argparse.ArgumentParser(
        prog="scripts/demo.py", description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_dir", nargs="?", metavar="BIN_DIR",
                        help="folder of the built program (default: build/bin)")
    parser.add_argument("--signed", metavar="PRIVATE_KEY",
                        help="sign the package with this key (the program must be built with "
                             "the matching public key)")
    options = parser.parse_args(arguments)
    private_key = os.path.abspath(options.signed) if options.signed else None
    if options.bin_dir:
        sandbox.BIN_DIR = os.path.abspath(options.bin_dir)
    server = sandbox.UpdateServer()
    try:
        windowed = bool(os.environ.get("DISPLAY"))
        if not private_key:
            return run(server, windowed, "Update")
        server.signature = signature_of(server.package, private_key)
        status = run(server, windowed, "Signed package, verified with the key built into the program")
        # The same signature, one byte of the package changed on its way.
        package = bytearray(server.package)
        package[len(package) // 2] ^= 0x01
        server.package = bytes(package)
        run(server, False, "The same package with one byte changed: refused")
        return status
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
