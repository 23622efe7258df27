#!/usr/bin/env python3
"""Times the program's full, 304 and compared runs (see not_needed_bench.sh)."""

import argparse
import os
import subprocess
import sys
import time
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import sandbox  # noqa: E402

REMEMBERED = "qdLuLir-pacchetto.txt"
# The executables of the package, in MiB of a total of --size; the rest is
# in the data files.
SHARES = {"VUVidedi.exe": 0.75, "RoDudaZu.exe": 0.15, "qdLuLir.exe": 0.05}


def make_package(path, size_mib):
    """Random (incompressible) executables and two data files, deflated."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    total = size_mib << 20
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for name, share in SHARES.items():
            archive.writestr(name, b"MZ" + os.urandom(int(total * share)))
        rest = total - sum(int(total * share) for share in SHARES.values())
        archive.writestr("STRUTOX.DAT", os.urandom(rest // 2))
        archive.writestr("TABELIX.DAT", os.urandom(rest - rest // 2))
    os.replace(path + ".tmp", path)


def median(values):
    values = sorted(values)
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


class Server:
    """tests/support_lib/http_server.py over the served folder."""

    def __init__(self, root, lifetime=3600):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "..", "tests", "support_lib", "http_server.py"),
             "--root", root, "--lifetime", str(lifetime)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline().split()[1])

    def url(self, route):
        return "http://127.0.0.1:%d%s" % (self.port, route)

    def counters(self, reset=False):
        with urllib.request.urlopen(self.url("/counters" + ("?reset=1" if reset else ""))) as answer:
            fields = dict(line.split() for line in answer.read().decode().splitlines())
        return int(fields["requests"]), int(fields["sent"])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", type=int, default=80)
    args = parser.parse_args()

    served = os.path.join(args.root, "served")
    package = os.path.join(served, "trvcont", "VUVidedi.zip")
    if not os.path.isfile(package) or abs(os.path.getsize(package) - (args.size << 20)) > (1 << 20):
        print("making a %d MiB package in %s ..." % (args.size, package), flush=True)
        make_package(package, args.size)

    sandbox.BIN_DIR = args.bin
    box = sandbox.Sandbox()
    server = Server(served)
    try:
        box.install("C:\\app")
        box.write_ini()
        program = box.place_tool()
        remembered = os.path.join(box.temp_base(), REMEMBERED)

        def run(kind, route, expected):
            server.counters(reset=True)
            env = box.environment(server.url(route))
            env.pop("http_proxy", None)
            env.pop("HTTP_PROXY", None)
            started = time.monotonic()
            status = subprocess.run([program, "--headless"], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            elapsed = time.monotonic() - started
            if status != expected:
                sys.exit("%s run ended with %d, not %d; see %s" % (kind, status, expected, box.log_path()))
            return elapsed, server.counters()[1]

        def older_installation():
            box.install("C:\\app")
            if os.path.exists(remembered):
                os.remove(remembered)

        results = {"full": [], "304": [], "compared": []}
        sent = {}
        route = "/trvcont/VUVidedi.zip"
        for index in range(args.runs + 1):
            older_installation()
            full = run("full", route, 0)
            after = run("304", route, 4)
            os.remove(remembered)
            compared = run("compared", route + "?validators=none", 4)
            if index == 0:
                continue  # warms the caches
            for kind, (elapsed, size) in (("full", full), ("304", after), ("compared", compared)):
                results[kind].append(elapsed)
                sent[kind] = size
    finally:
        server.close()
        box.close()

    print("== package %d MiB on loopback, %d runs each (medians)" % (args.size, args.runs))
    print("%-30s %12s %12s %12s" % ("", "full", "304", "compared"))
    print("%-30s %12.3f %12.3f %12.3f" % ("wall time (s)", median(results["full"]),
                                          median(results["304"]), median(results["compared"])))
    print("%-30s %12d %12d %12d" % ("bytes sent by the server", sent["full"], sent["304"],
                                    sent["compared"]))
    ratio = median(results["304"]) / median(results["full"])
    print("304 run / full run: %.1f%% of the time (target under 5%%), %d bytes (target under 1024)"
          % (100 * ratio, sent["304"]))
    if ratio < 0.05 and sent["304"] < 1024:
        print("PASS")
        return 0
    print("FAIL")
    return 1


if __name__ == "__main__":
    sys.exit(main())
