#!/usr/bin/env python3
"""Second runs of the built program on nginx, with and without the range
update (see delta_bench.sh): the bytes nginx sent for the package and the
wall time of each run."""

import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support_lib"))
import delta_test  # noqa: E402
import nginx_server  # noqa: E402
import sandbox  # noqa: E402
from not_needed_driver import median  # noqa: E402

MIB = 1 << 20


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--link-mbit", type=float, action="append",
                        help="also over a link of this many Mbit/s (nginx's limit_rate)")
    args = parser.parse_args()
    for mbit in [0] + (args.link_mbit or []):
        measure(args, mbit)


def measure(args, mbit):

    box = sandbox.Sandbox(bin_dir=args.bin)
    served = os.path.join(args.root, "served")
    shutil.rmtree(served, ignore_errors=True)
    package = os.path.join(served, sandbox.PACKAGE_PATH.strip("/"))
    os.makedirs(os.path.dirname(package), exist_ok=True)
    box.install("C:\\app")
    server = nginx_server.NginxServer(served, rate=mbit * 1e6 / 8)
    url = server.url(sandbox.PACKAGE_PATH)
    kept = os.path.join(box.temp_base(), delta_test.KEPT)
    figures = {"whole": [], "range": [], "fresh": []}

    def run(release, side, fresh=False):
        delta_test.write_package(package, release, fresh=fresh)
        before = len(server.answers())
        started = time.monotonic()
        status, out, err = box.run(url, timeout=600)
        wall = time.monotonic() - started
        if status != 0:
            sys.exit("run failed (%d): %s%s" % (status, out, err))
        time.sleep(0.1)  # nginx logs an answer once it has ended
        moved = sum(sent for path, _, sent in server.answers()[before:]
                    if path.startswith(sandbox.PACKAGE_PATH))
        if side:
            figures[side].append((moved, wall))

    try:
        run(1, None)  # the first release installed and kept
        for _ in range(args.runs):
            # The second release: one entry of six changed, every later one moved.
            run(2, "range")
            # Back to the first, with nothing kept: the whole package.
            os.remove(kept)
            run(1, "whole")
            # The second release made fresh: every entry stamped anew.
            run(2, "fresh", fresh=True)
            os.remove(kept)
            run(1, None)
    finally:
        server.close()
        box.close()

    size = os.path.getsize(package)
    print("package: %.1f MiB, six entries; changed: %s, %.1f MiB -> %.1f MiB"
          % (size / MIB, delta_test.CHANGED, delta_test.CHANGED_SIZE[1] / MIB,
             delta_test.CHANGED_SIZE[2] / MIB))
    link = "loopback" if not mbit else "%g Mbit/s" % mbit
    print("%-22s %14s %12s" % ("nginx, " + link, "bytes moved", "wall (s)"))
    for side, label in (("whole", "whole download"), ("range", "range update"),
                        ("fresh", "range, fresh build")):
        moved = median([m for m, _ in figures[side]])
        wall = median([w for _, w in figures[side]])
        print("%-22s %14d %12.2f" % (label, moved, wall))
    whole, ranged, fresh = (median([m for m, _ in figures[s]]) for s in ("whole", "range", "fresh"))
    print("range update moves %.1f%% of the bytes, %.1f%% for a fresh build"
          % (100.0 * ranged / whole, 100.0 * fresh / whole))


if __name__ == "__main__":
    main()
