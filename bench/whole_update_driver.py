#!/usr/bin/env python3
"""Times whole updates of the built program against the plain pipeline (see
whole_update_bench.sh), quiet and with one core held by a busy loop."""

import argparse
import os
import random
import shlex
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import sandbox  # noqa: E402
from not_needed_driver import Server, median  # noqa: E402

REMEMBERED = "qdLuLir-pacchetto.txt"
KEPT = "qdLuLir-pacchetto.zip"  # the package kept for the next range update
FOLDERS = ("C:\\Programmi\\VUVidedi", "D:\\condiviso\\VUVidedi")
# Shares of the package's size; the tool itself is installed as _qdLuLir.exe.
SHARES = {"VUVidedi.exe": 0.60, "RoDudaZu.exe": 0.20, "qdLuLir.exe": 0.05,
          "STRUTOX.DAT": 0.10, "TABELIX.DAT": 0.05}
INSTALLED_AS = {"VUVidedi.exe": "VUVidedi.exe", "RoDudaZu.exe": "RoDudaZu.exe",
                "qdLuLir.exe": "_qdLuLir.exe"}
WORDS = (b"aggiornamento archivio cartella database dati esecuzione indice tabella utente "
         b"versione mov eax ebx push pop call ret jmp 0x00401000 0x0040ffff").split()


def make_package(path, size_mib, executable_mib=None):
    """Each file half random bytes, half text-like bytes that deflate well.
    With `executable_mib`, VUVidedi.exe has that size and the other files
    share the rest; entries over 1 GiB carry ZIP64 sizes. Written piece by
    piece, so memory stays small whatever the size."""
    rng = random.Random(20241213)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    total = size_mib << 20
    sizes = {name: int(total * share) for name, share in SHARES.items()}
    if executable_mib is not None:
        rest = max(total - (executable_mib << 20), 0)
        others = 1 - SHARES["VUVidedi.exe"]
        sizes = {name: int(rest * share / others) for name, share in SHARES.items()}
        sizes["VUVidedi.exe"] = executable_mib << 20
    pool = b" ".join(rng.choice(WORDS) for _ in range(400000))
    with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for name, size in sizes.items():
            with archive.open(name, "w", force_zip64=size > (1 << 30)) as entry:
                entry.write(b"MZ")
                made, pieces = 2, 1
                while made < size:
                    block = min(size - made, 1 << 20)
                    if pieces % 2:
                        piece = rng.randbytes(block // 2)
                    else:
                        start = rng.randrange(0, len(pool) - block)
                        piece = pool[start:start + block]
                    entry.write(piece)
                    made += len(piece)
                    pieces += 1
    os.replace(path + ".tmp", path)


def timed(command, env=None, measures=None):
    """Wall time, CPU time (user + system, children included) and peak
    resident memory in MiB of one command, through /usr/bin/time (a small
    process of its own: the peak is the command's, not this script's); its
    exit status."""
    started = time.monotonic()
    status = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", measures] + command,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    wall = time.monotonic() - started
    with open(measures) as out:
        user, system, peak = out.read().split()[-3:]
    return status, wall, float(user) + float(system), int(peak) / 1024


def pipeline_script(box, url, work, public_key=None):
    """curl, bsdtar, cp into both installations and the data folder, then the
    copies flushed to disk: what the tool does, by hand. With `public_key`,
    the signature fetched too and the package checked with it
    (`openssl dgst -sha256 -verify`) before it is unpacked."""
    out = os.path.join(work, "out")
    package = os.path.join(work, "VUVidedi.zip")
    lines = ["set -e", "rm -rf '%s' && mkdir -p '%s'" % (out, out),
             "curl -s -f -o '%s' '%s'" % (package, url)]
    if public_key:
        lines += ["curl -s -f -o '%s.sig' '%s.sig'" % (package, url),
                  "openssl dgst -sha256 -verify '%s' -signature '%s.sig' '%s' >/dev/null"
                  % (public_key, package, package)]
    lines.append("bsdtar -xf '%s' -C '%s'" % (package, out))
    written = []
    for folder in FOLDERS:
        native = box.native(folder)
        for name, installed in INSTALLED_AS.items():
            target = os.path.join(native, installed)
            lines.append("cp '%s/%s' '%s'" % (out, name, target))
            written.append(target)
    for name in ("STRUTOX.DAT", "TABELIX.DAT"):
        target = os.path.join(box.native("C:\\dati"), name)
        lines.append("cp '%s/%s' '%s'" % (out, name, target))
        written.append(target)
    lines.append("sync " + " ".join("'%s'" % path for path in written))
    lines.append("rm -rf '%s' '%s' '%s.sig'" % (out, package, package))
    return "\n".join(lines) + "\n"


def measure(args, bin_dir, server, work, rows, variant, public_key=None):
    """Interleaved runs of the program in `bin_dir` and of the pipeline, quiet
    and with one core held busy, into rows[(variant, load, side)]."""
    sandbox.BIN_DIR = bin_dir
    box = sandbox.Sandbox(bin_dir=bin_dir)
    busy = None
    try:
        box.write_ini()
        program = box.place_tool()  # in C:\strumenti: both installations found by the search
        url = server.url("/trvcont/VUVidedi.zip")
        env = box.environment(url)
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"):
            env.pop(name, None)
        temp = os.path.join(box.native(box.profile_folder()), "QDtemp")
        script = os.path.join(work, "pipeline.sh")
        with open(script, "w") as out:
            out.write(pipeline_script(box, url, work, public_key))

        def fresh_installations():
            for folder in FOLDERS:
                box.install(folder)
            box.make_database()
            # Each run downloads the whole package: neither an answer 304
            # nor a range update from the package the last run kept, nor (with
            # a key) the package the last run left in the office folder.
            for name in (REMEMBERED, KEPT):
                if os.path.exists(os.path.join(temp, name)):
                    os.remove(os.path.join(temp, name))
            shutil.rmtree(box.native("C:\\dati\\qdLuLir-ufficio"), ignore_errors=True)

        if args.once:
            fresh_installations()
            # QDLULIR_BENCH_WRAP="perf record -g -o FILE --" profiles that run.
            wrap = shlex.split(os.environ.get("QDLULIR_BENCH_WRAP", ""))
            status, wall, cpu, peak = timed(wrap + [program, "--headless"], env,
                                            os.path.join(work, "time.txt"))
            if status != 0:
                sys.exit("the run ended with %d; see %s" % (status, box.log_path()))
            rows[(variant, "once", "qdlulir")] = [(wall, cpu, peak)]
            return
        for load in ("quiet", "busy"):
            if load == "busy":
                # Holds one core for as long as the busy runs last.
                busy = subprocess.Popen(["sh", "-c", "while :; do :; done"])
            for index in range(args.runs + 1):
                for side in ("qdlulir", "pipeline"):
                    fresh_installations()
                    subprocess.run(["sync"], check=False)
                    command = [program, "--headless"] if side == "qdlulir" else ["bash", script]
                    status, wall, cpu, peak = timed(command, env, os.path.join(work, "time.txt"))
                    if status != 0:
                        sys.exit("%s run (%s) ended with %d; see %s"
                                 % (side, variant, status, box.log_path()))
                    if index > 0:  # the first round warms the caches
                        rows.setdefault((variant, load, side), []).append((wall, cpu, peak))
            if busy is not None:
                busy.kill()
                busy.wait()
                busy = None
    finally:
        if busy is not None:
            busy.kill()
            busy.wait()
        box.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--keyed-bin", default=None,
                        help="the keyed program's folder, with test-key.pem: also a run with a key")
    parser.add_argument("--root", required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size", type=int, default=80)
    parser.add_argument("--executable", type=int, default=None,
                        help="MiB of VUVidedi.exe (default: 60%% of the package)")
    parser.add_argument("--once", action="store_true",
                        help="one run of the tool alone: its time and peak memory")
    args = parser.parse_args()
    for tool in ("curl", "bsdtar", "/usr/bin/time") + (("openssl",) if args.keyed_bin else ()):
        if shutil.which(tool) is None:
            sys.exit("%s is needed (scripts/setup.sh installs it)" % tool)

    served = os.path.join(args.root, "served")
    package = os.path.join(served, "trvcont", "VUVidedi.zip")
    if not os.path.isfile(package):
        print("making a %d MiB package in %s ..." % (args.size, package), flush=True)
        make_package(package, args.size, args.executable)
    variants = [("no key", args.bin, None)]
    if args.keyed_bin:
        key = os.path.join(args.keyed_bin, "test-key.pem")
        public_key = os.path.join(args.keyed_bin, "test-key.pub.pem")
        # Signed with the keyed build's own key, whenever that key was made.
        subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", package + ".sig",
                        package], check=True)
        variants.append(("key", args.keyed_bin, public_key))

    server = Server(served, lifetime=7200)
    work = os.path.join(args.root, "pipeline")
    os.makedirs(work, exist_ok=True)
    rows = {}  # (variant, load, side) -> [(wall, cpu, peak)]
    try:
        for variant, bin_dir, public_key in variants:
            measure(args, bin_dir, server, work, rows, variant, public_key)
    finally:
        server.close()

    size = os.path.getsize(package) / 1e6
    if args.once:
        for (variant, _, _), [(wall, cpu, peak)] in rows.items():
            print("== one whole update (%s): package %.0f MB, 2 installations" % (variant, size))
            print("wall %.2f s, cpu %.2f s, peak %.1f MiB (target < 64 MiB)" % (wall, cpu, peak))
        return 0 if all(v[0][2] < 64 for v in rows.values()) else 1
    print("== whole update: package %.0f MB, 2 installations found by the drive search, "
          "a database; %d interleaved runs each (medians)" % (size, args.runs))
    print("%-8s %-8s %-10s %10s %10s %12s" % ("", "", "", "wall s", "cpu s", "peak MiB"))
    medians = {}
    for (variant, load, side), values in rows.items():
        medians[(variant, load, side)] = (median(v[0] for v in values),
                                          median(v[1] for v in values), max(v[2] for v in values))
        print("%-8s %-8s %-10s %10.2f %10.2f %12.1f"
              % ((variant, load, side) + medians[(variant, load, side)]))
    for variant, _, _ in variants:
        for load in ("quiet", "busy"):
            ours, theirs = medians[(variant, load, "qdlulir")], medians[(variant, load, "pipeline")]
            print("%-8s %-8s qdlulir / pipeline: wall %.2f, cpu %.2f" %
                  (variant, load, ours[0] / theirs[0], ours[1] / theirs[1]))
    print("targets (quiet): wall <= 0.60, cpu <= 0.80; wall <= 1.00 with one core held busy; "
          "peak < 64 MiB")
    with open("/proc/loadavg") as loadavg:
        print("load average at the end: %s" % " ".join(loadavg.read().split()[:3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
