#!/usr/bin/env python3
"""The morning rush with the office folder (see rush_bench.sh --office):
bytes the update server sends per office for rushes of workstations, with
the keyed program (one download per office) beside the program without a key
(every workstation downloads), and the wall time of a rush against one run
alone."""

import argparse
import os
import shutil
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import sandbox  # noqa: E402
from not_needed_driver import Server, median  # noqa: E402
from rush_driver import make_package, package_files  # noqa: E402

FOLDER = "C:\\app"
PACKAGE_PATH = "/trvcont/VUVidedi.zip"


def package_bytes(server, reset=True):
    """(bytes sent for the package itself, bytes of every other answer)."""
    route = "/counters?paths=1" + ("&reset=1" if reset else "")
    with urllib.request.urlopen(server.url(route)) as answer:
        lines = answer.read().decode().splitlines()
    package = other = 0
    for line in lines:
        fields = line.split()
        if fields[0] != "path":
            continue
        path, status, size = fields[1], fields[2], int(fields[4])
        if path == PACKAGE_PATH and status in ("200", "206"):
            package += size
        else:
            other += size
    return package, other


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--keyed", required=True, help="the keyed program's folder, with test-key.pem")
    parser.add_argument("--root", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--executable", type=int, default=24)
    parser.add_argument("--rushes", default="12 24 50")
    parser.add_argument("--today", action="store_true",
                        help="also the program without a key (every workstation downloads)")
    parser.add_argument("--link", default="", help="what the link is, for the title")
    args = parser.parse_args()
    rushes = [int(n) for n in args.rushes.split()]

    files = package_files(args.executable)
    served = os.path.join(args.root, "served-%d" % args.executable)
    package = os.path.join(served, "trvcont", "VUVidedi.zip")
    if not os.path.isfile(package):
        print("making the package in %s ..." % package, flush=True)
        make_package(package, files)
    if not os.path.isfile(package + ".sig"):
        subprocess.run(["openssl", "dgst", "-sha256", "-sign",
                        os.path.join(args.keyed, "test-key.pem"), "-out", package + ".sig",
                        package], check=True)
    size = os.path.getsize(package)

    programs = [("office", args.keyed)] + ([("today", args.bin)] if args.today else [])
    box = sandbox.Sandbox()
    server = Server(served, lifetime=7200)
    profiles = ["w%02d" % n for n in range(max(rushes + [1]))]
    rows = {}  # (program, runs at once) -> [(wall, package bytes, other bytes, statuses)]
    try:
        for profile in profiles:
            box.write_ini(profile)
        url = server.url(PACKAGE_PATH)

        def fresh():
            shutil.rmtree(box.native(FOLDER), ignore_errors=True)
            box.install(FOLDER)
            for name in ("STRUTOX.DAT", "qdLuLir-installato.txt", "qdLuLir-database-in-sospeso.txt"):
                path = os.path.join(box.native("C:\\dati"), name)
                if os.path.exists(path):
                    os.remove(path)
            shutil.rmtree(box.native("C:\\dati\\qdLuLir-ufficio"), ignore_errors=True)
            box.make_database()
            for profile in profiles:
                shutil.rmtree(box.temp_base(profile), ignore_errors=True)
                shutil.rmtree(os.path.dirname(box.log_path(profile)), ignore_errors=True)
            subprocess.run(["sync"], check=False)
            package_bytes(server)  # counted from here

        def rush(program, count):
            fresh()
            gate = os.path.join(args.root, "gate")
            if os.path.exists(gate):
                os.remove(gate)
            processes = []
            for profile in profiles[:count]:
                env = box.environment(url, profile=profile)
                for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
                    env.pop(name, None)
                processes.append(subprocess.Popen(
                    sandbox.gated([box.tool_path(), "--headless"], gate), env=env,
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL))
            started = time.monotonic()
            open(gate, "w").close()
            statuses = [process.wait() for process in processes]
            wall = time.monotonic() - started
            sent, other = package_bytes(server)
            bad = [index for index, status in enumerate(statuses) if status not in (0, 4)]
            if bad or 0 not in statuses:
                sys.exit("%s rush of %d: exit statuses %s; see %s"
                         % (program, count, statuses,
                            box.log_path(profiles[bad[0] if bad else 0])))
            return wall, sent, other, statuses

        for program, folder in programs:
            box.bin_dir = folder
            box.place_tool()
            rush(program, 1)  # warms the caches
            for _ in range(args.runs):
                for count in [1] + rushes:
                    rows.setdefault((program, count), []).append(rush(program, count))
    finally:
        server.close()
        box.close()

    print("== the rush with the office folder%s: package %.1f MB, %d rounds (medians)"
          % (args.link and " over " + args.link, size / 1e6, args.runs))
    print("%-9s %-8s %9s %9s %15s %10s %14s %10s" %
          ("program", "runs", "wall s", "x alone", "package MB sent", "x package",
           "other KB/run", "updated/4"))
    for program, _ in programs:
        alone = median(row[0] for row in rows[(program, 1)])
        for count in [1] + rushes:
            measured = rows[(program, count)]
            wall = median(row[0] for row in measured)
            sent = median(row[1] for row in measured)
            other = median(row[2] for row in measured)
            statuses = measured[-1][3]
            print("%-9s %-8s %9.2f %9.2f %15.1f %10.2f %14.2f %10s" %
                  (program, "alone" if count == 1 else "rush %d" % count, wall, wall / alone,
                   sent / 1e6, sent / size, other / 1e3 / count,
                   "%d/%d" % (statuses.count(0), statuses.count(4))))
    print("targets (office): package sent <= 1.05 x package per rush; "
          "rush wall over a shared throttled link <= 1.3 x alone")
    with open("/proc/loadavg") as loadavg:
        print("load average at the end: %s" % " ".join(loadavg.read().split()[:3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
