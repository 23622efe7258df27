#!/usr/bin/env python3
"""Times one run alone against rushes of runs on one shared folder (see
rush_bench.sh)."""

import argparse
import os
import random
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import sandbox  # noqa: E402
from not_needed_driver import Server, median  # noqa: E402

FOLDER = "C:\\app"


def package_files(executable_mib):
    """The package's files: a large random executable, small others."""
    rng = random.Random(25)
    return {"VUVidedi.exe": b"MZ" + rng.randbytes(executable_mib << 20),
            "qdLuLir.exe": b"MZ nuovo qdLuLir " * 4000,
            "RoDudaZu.exe": b"MZ nuovo RoDudaZu " * 4000,
            "STRUTOX.DAT": b"strutture nuove " * 4000}


def make_package(path, files):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--executable", type=int, default=24)
    parser.add_argument("--slow", type=float, default=20)
    parser.add_argument("--rushes", default="12 24 50")
    args = parser.parse_args()
    rushes = [int(n) for n in args.rushes.split()]
    library = os.path.join(args.bin, "libqd_slow_write.so")

    files = package_files(args.executable)
    served = os.path.join(args.root, "served")
    package = os.path.join(served, "trvcont", "VUVidedi.zip")
    if not os.path.isfile(package):
        print("making the package in %s ..." % package, flush=True)
        make_package(package, files)
    installed_bytes = sum(len(data) for data in files.values())
    old_executable = b"MZ" + random.Random(24).randbytes(args.executable << 20)

    sandbox.BIN_DIR = args.bin
    box = sandbox.Sandbox()
    server = Server(served, lifetime=7200)
    count = os.path.join(args.root, "written.txt")
    profiles = ["w%02d" % n for n in range(max(rushes + [1]))]
    rows = {}  # runs at once -> [(wall, bytes, statuses)]
    try:
        for profile in profiles:
            box.write_ini(profile)
        box.place_tool()
        url = server.url("/trvcont/VUVidedi.zip")

        def fresh():
            shutil.rmtree(box.native(FOLDER), ignore_errors=True)
            native = box.install(FOLDER)
            with open(os.path.join(native, "VUVidedi.exe"), "wb") as out:
                out.write(old_executable)
            for name in ("STRUTOX.DAT", "qdLuLir-installato.txt", "qdLuLir-database-in-sospeso.txt"):
                path = os.path.join(box.native("C:\\dati"), name)
                if os.path.exists(path):
                    os.remove(path)
            box.make_database()
            for profile in profiles:
                shutil.rmtree(box.temp_base(profile), ignore_errors=True)
                shutil.rmtree(os.path.dirname(box.log_path(profile)), ignore_errors=True)
            if os.path.exists(count):
                os.remove(count)
            subprocess.run(["sync"], check=False)

        def rush(size):
            fresh()
            # Every run waits at the gate until all are started: the time is
            # taken from the moment it opens.
            gate = os.path.join(args.root, "gate")
            if os.path.exists(gate):
                os.remove(gate)
            processes = []
            for profile in profiles[:size]:
                env = box.environment(url, profile=profile)
                for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
                    env.pop(name, None)
                env.update(LD_PRELOAD=library, QDLULIR_SLOW_WRITE_BPS=str(int(args.slow * (1 << 20))),
                           QDLULIR_SLOW_WRITE_COUNT=count)
                processes.append(subprocess.Popen(sandbox.gated([box.tool_path(), "--headless"], gate),
                                                  env=env,
                                                  stdin=subprocess.DEVNULL,
                                                  stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL))
            started = time.monotonic()
            open(gate, "w").close()
            statuses = [process.wait() for process in processes]
            wall = time.monotonic() - started
            with open(count) as counts:
                written = sum(int(line) for line in counts)
            bad = [index for index, status in enumerate(statuses) if status not in (0, 4)]
            if bad or 0 not in statuses:
                sys.exit("rush of %d: exit statuses %s; see %s"
                         % (size, statuses, box.log_path(profiles[bad[0] if bad else 0])))
            return wall, written, statuses

        rush(1)  # warms the caches
        for index in range(args.runs):
            for size in [1] + rushes:
                rows.setdefault(size, []).append(rush(size))
    finally:
        server.close()
        box.close()

    print("== the morning rush: VUVidedi.exe %d MiB (the installed one as large), "
          "writes into the shared folders at %g MiB/s; %d rounds (medians)"
          % (args.executable, args.slow, args.runs))
    print("%-10s %9s %9s %14s %10s %10s %12s" %
          ("runs", "wall s", "x alone", "written MB", "x alone", "x package", "updated/4"))
    alone_wall = median(row[0] for row in rows[1])
    alone_bytes = median(row[1] for row in rows[1])
    for size in [1] + rushes:
        wall = median(row[0] for row in rows[size])
        written = median(row[1] for row in rows[size])
        statuses = rows[size][-1][2]
        print("%-10s %9.2f %9.2f %14.1f %10.2f %10.2f %12s" %
              ("alone" if size == 1 else "rush %d" % size, wall, wall / alone_wall, written / 1e6,
               written / alone_bytes, written / installed_bytes,
               "%d/%d" % (statuses.count(0), statuses.count(4))))
    print("package's installed files: %.1f MB (\"x package\" is against them)"
          % (installed_bytes / 1e6))
    print("targets: rush 24 wall <= 2.00 x alone; bytes <= 1.10 x package")
    with open("/proc/loadavg") as loadavg:
        print("load average at the end: %s" % " ".join(loadavg.read().split()[:3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
