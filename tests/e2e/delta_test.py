"""Second runs that fetch only what changed: the last verified package is
kept in the profile, the server's package is compared with it through its ZIP
directory (asked for at the end of the file), and only the changed entry's
bytes travel; the package is put together in the run folder and installed as
a downloaded one would be. Servers that answer one range a request, or none,
and a package replaced on the server between two requests end in one whole
download of one package, never a mix of two.

A package of about 80 MB in six stored entries; the second release changes
the second entry (5 MiB, grown to 5.5 MiB), so that every entry after it
moves. A second release may also be made fresh: every entry stamped anew,
with a local extra field of its own, as a clean build writes it; the
unchanged entries' data still comes from the kept package.
"""

import os
import random
import shutil
import struct
import sys
import tempfile
import unittest
import zipfile
import zlib

import e2e_test
import sandbox
import signed_test
from sandbox import PACKAGE_PATH, Sandbox

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support_lib"))
import nginx_server  # noqa: E402
from http_server import LoopbackServer, file_validators  # noqa: E402

MIB = 1 << 20
KEPT = "qdLuLir-pacchetto.zip"
REBUILT = "Pacchetto ricomposto per intervalli: "
ONE_CHANGED = REBUILT + "1 voci cambiate su 6, "
WHOLE = "Scarico completo: "
SENT_WHOLE = "il server ha inviato il pacchetto intero (200) a una richiesta per intervalli"
REBUILT_REFUSED = "il pacchetto ricomposto non supera il controllo ("
NOT_ASKED = "non chiesta"
FIGURES = "Byte scaricati: "
REUSED = ", riutilizzati dal pacchetto conservato: "
CHANGED = "RoDudaZu.exe"
# Name and size of each entry of the first release, in the package's order.
LAYOUT = [("VUVidedi.exe", 8 * MIB), (CHANGED, 5 * MIB), ("qdLuLir.exe", 2 * MIB),
          ("STRUTOX.DAT", 25 * MIB), ("TABELIX.DAT", 30 * MIB), ("archivio.bin", 19 * MIB // 2)]
# The size of the changed entry in each release.
CHANGED_SIZE = {1: 5 * MIB, 2: 11 * MIB // 2, 3: 21 * MIB // 4}
# Where each installed entry lands: the executables in the installation
# folder (the tool's own under another name), the data in the database's.
INSTALLED = {"VUVidedi.exe": "C:\\app\\VUVidedi.exe", "RoDudaZu.exe": "C:\\app\\RoDudaZu.exe",
             "qdLuLir.exe": "C:\\app\\_qdLuLir.exe", "STRUTOX.DAT": "C:\\dati\\STRUTOX.DAT",
             "TABELIX.DAT": "C:\\dati\\TABELIX.DAT"}

_contents = {}


def content(name, size, release=1):
    """Pseudo-random bytes, the same for the same arguments."""
    key = (name, size, release)
    if key not in _contents:
        _contents[key] = b"MZ" + random.Random(repr(key)).randbytes(size - 2)
    return _contents[key]


# A release whose first and third entries changed (their sizes kept), apart.
TWO_CHANGED = 4
TWO_CHANGED_NAMES = ("VUVidedi.exe", "qdLuLir.exe")


def entries(release):
    """(name, bytes) of each entry of `release`: only the changed entry
    differs from one release to the next, but in TWO_CHANGED."""
    if release == TWO_CHANGED:
        return [(name, content(name, size, release if name in TWO_CHANGED_NAMES else 1))
                for name, size in LAYOUT]
    return [(name, content(name, CHANGED_SIZE[release], release) if name == CHANGED
             else content(name, size)) for name, size in LAYOUT]


def write_package(path, release, fresh=False):
    """The release's package at `path`, replaced whole (a new file, so that
    its validators change): stored entries with fixed times, as a packer
    that keeps unchanged files' times writes them; or, `fresh`, every entry
    stamped with the release's own time and an extended-time extra field."""
    partial = path + ".new"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as archive:
        for index, (name, data) in enumerate(entries(release)):
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 1, 10, 0, 0))
            if fresh:
                info.date_time = (2026, 12, 1 + release, 9, index, 2 * index)
                info.extra = b"UT" + struct.pack("<HBI", 5, 1, 1796000000 + 86400 * release + index)
            archive.writestr(info, data)
    os.replace(partial, path)
    with open(path, "rb") as package:
        return package.read()


def forged(data, at, payload):
    """`data` with `payload` at `at` and the 4 bytes after it chosen so that
    the CRC-32 of the whole stays the same (CRC-32 is linear: a difference
    that is zero on its own is found by solving for those 32 bits)."""
    zeros = zlib.crc32(bytes(len(data)))

    def linear(delta_at, delta):
        block = bytearray(len(data))
        block[delta_at:delta_at + len(delta)] = delta
        return zlib.crc32(bytes(block)) ^ zeros

    old = data[at:at + len(payload)]
    target = linear(at, bytes(a ^ b for a, b in zip(old, payload)))
    # A basis of the 32 bits' images, each with the bits that make it.
    basis = []
    for bit in range(32):
        value, bits = linear(at + len(payload), struct.pack("<I", 1 << bit)), 1 << bit
        for base, base_bits in basis:
            if value ^ base < value:
                value, bits = value ^ base, bits ^ base_bits
        if value:
            basis.append((value, bits))
            basis.sort(reverse=True)
    solution = 0
    for base, base_bits in basis:
        if target ^ base < target:
            target, solution = target ^ base, solution ^ base_bits
    assert target == 0
    end = at + len(payload)
    result = data[:at] + payload + bytes(a ^ b for a, b in zip(data[end:end + 4],
                                                               struct.pack("<I", solution)))
    result += data[end + 4:]
    assert zlib.crc32(result) == zlib.crc32(data) and result != data
    return result


def rebuilt(lines):
    """The line saying the package was put together by ranges, or None."""
    return next((line for line in lines if line.startswith(REBUILT)), None)


class DeltaUpdate(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.box.install("C:\\app")
        self.served = tempfile.mkdtemp(prefix="qdlulir-delta-")
        self.package_path = os.path.join(self.served, PACKAGE_PATH.strip("/"))
        os.makedirs(os.path.dirname(self.package_path))
        self.server = None
        self.fresh_releases = ()

    def tearDown(self):
        if self.server is not None:
            self.server.close()
        shutil.rmtree(self.served, ignore_errors=True)
        self.box.close()

    def publish(self, release):
        return write_package(self.package_path, release, fresh=release in self.fresh_releases)

    def run_release(self, release):
        """One run against the served package of `release`; returns the log
        lines of the run and the bytes the server sent for the package."""
        self.publish(release)
        before_log = len(self.box.log_lines()) if os.path.exists(self.box.log_path()) else 0
        before = len(self.answers())
        status, out, err = self.box.run(self.url, timeout=300)
        self.assertEqual(status, 0, out + err)
        lines = self.box.log_lines()[before_log:]
        moved = sum(sent for path, _, sent in self.answers()[before:] if path.startswith(PACKAGE_PATH))
        return lines, moved

    def answers(self):
        return list(self.server.answers() if callable(self.server.answers) else self.server.answers)

    def assertInstalled(self, release):
        for name, data in entries(release):
            if name in INSTALLED:
                self.assertTrue(self.box.read(INSTALLED[name]) == data, name)
        # The package kept for the next run is this release's.
        with open(os.path.join(self.box.temp_base(), KEPT), "rb") as kept, \
                open(self.package_path, "rb") as served:
            self.assertTrue(kept.read() == served.read())

    def serve_nginx(self):
        if not nginx_server.available():
            self.skipTest("nginx is missing: scripts/setup.sh installs nginx-light")
        self.server = nginx_server.NginxServer(self.served)
        self.url = self.server.url(PACKAGE_PATH)

    def serve_loopback(self, ranges, answer=None):
        self.server = LoopbackServer(self.served, ranges=ranges, answer=answer).start()
        self.url = self.server.url(PACKAGE_PATH)

    def first_and_second_run(self):
        """The first release installed by a whole download, then the second:
        the second run's log lines and the bytes it moved."""
        first_lines, first = self.run_release(1)
        self.assertIsNone(rebuilt(first_lines))
        package = os.path.getsize(self.package_path)
        self.assertGreaterEqual(first, package)
        self.assertInstalled(1)
        return self.run_release(2)

    def test_nginx_moves_only_the_changed_entry(self):
        self.serve_nginx()
        lines, moved = self.first_and_second_run()
        self.assertTrue((rebuilt(lines) or "").startswith(ONE_CHANGED), lines)
        self.assertLessEqual(moved, CHANGED_SIZE[2] + 256 * 1024)
        self.assertInstalled(2)
        reused = [line for line in lines if line.startswith("Byte scaricati: ")]
        self.assertEqual(len(reused), 1, lines)

    def test_what_a_killed_transfer_left_goes_with_a_run_by_ranges(self):
        # Only a transfer takes over what a run killed in its own left; a run
        # whose package comes by ranges removes it all the same, so that
        # nothing piles up in the profile.
        self.serve_loopback("single")
        self.run_release(1)
        base = self.box.temp_base()
        left = ["2026121410000.VUVidedi.zip.part", "2026121410000.qdLuLir-parziale.txt"]
        for name in left:
            with open(os.path.join(base, name), "wb") as out:
                out.write(b"resto di un'esecuzione interrotta")
        lines, _ = self.run_release(2)
        self.assertTrue((rebuilt(lines) or "").startswith(ONE_CHANGED), lines)
        self.assertInstalled(2)
        self.assertEqual([name for name in os.listdir(base) if name in left], [])

    def test_one_range_per_answer(self):
        self.serve_loopback("single")
        lines, moved = self.first_and_second_run()
        self.assertTrue((rebuilt(lines) or "").startswith(ONE_CHANGED), lines)
        self.assertLessEqual(moved, CHANGED_SIZE[2] + MIB)
        self.assertInstalled(2)

    def test_one_range_per_answer_with_two_changed_entries(self):
        # Two spans are asked for one a request: never together, so that
        # nothing is answered with the whole package.
        self.serve_loopback("single")
        self.run_release(1)
        lines, moved = self.run_release(TWO_CHANGED)
        line = rebuilt(lines) or ""
        self.assertTrue(line.startswith(REBUILT + "2 voci cambiate su 6, 3 richieste"), lines)
        changed = sum(size for name, size in LAYOUT if name in TWO_CHANGED_NAMES)
        self.assertLessEqual(moved, changed + MIB)
        self.assertInstalled(TWO_CHANGED)

    def second_release_made_fresh(self, most):
        """The first release, then the second made fresh: every entry
        stamped anew with an extra field of its own, one entry's bytes
        changed. The second run moves at most the changed entry and `most`
        bytes more, and the log's figures say what was reused."""
        self.fresh_releases = (2,)
        lines, moved = self.first_and_second_run()
        self.assertTrue((rebuilt(lines) or "").startswith(ONE_CHANGED), lines)
        self.assertLessEqual(moved, CHANGED_SIZE[2] + most)
        self.assertInstalled(2)
        figures = [line for line in lines if line.startswith(FIGURES)]
        self.assertEqual(len(figures), 1, lines)
        fetched, reused = (int(n) for n in figures[0][len(FIGURES):].split(REUSED))
        self.assertLessEqual(fetched, moved)
        package = os.path.getsize(self.package_path)
        self.assertGreaterEqual(reused, package - CHANGED_SIZE[2] - most)
        self.assertLessEqual(fetched + reused, package)
        return lines

    def test_nginx_a_release_made_fresh_moves_only_the_changed_entry(self):
        self.serve_nginx()
        self.second_release_made_fresh(256 * 1024)

    def test_one_range_per_answer_a_release_made_fresh(self):
        self.serve_loopback("single")
        self.second_release_made_fresh(MIB)

    def test_a_part_not_asked_for_is_never_spliced_in(self):
        # The answer to the first span asked for carries, after it, a part
        # over RoDudaZu.exe's data, which the kept package holds: bytes
        # forged to keep its CRC-32, that an unkeyed check would pass.
        forgery = {}

        def add_a_part(handler):
            rng = handler.headers.get("Range", "")
            if not rng.startswith("bytes=0-") or "," in rng or not forgery:
                return False
            data = forgery["package"]
            last = int(rng[len("bytes=0-"):])
            parts = [(0, data[:last + 1]), (forgery["at"], forgery["bytes"])]
            body = b"".join(b"\r\n--unasked\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                            % (first, first + len(part) - 1, len(data)) + part
                            for first, part in parts) + b"\r\n--unasked--\r\n"
            handler.send_head(206, len(body), "multipart/byteranges; boundary=unasked",
                              file_validators(self.package_path))
            handler.wfile.write(body)
            return True

        self.serve_loopback("single", add_a_part)
        self.run_release(1)
        package = self.publish(TWO_CHANGED)
        with zipfile.ZipFile(self.package_path) as archive:
            info = archive.getinfo(CHANGED)
        data_at = info.header_offset + 30 + len(CHANGED)
        original = package[data_at:data_at + info.compress_size]
        inside = MIB
        payload = b"FORGED!!" * 8
        fake = forged(original, inside, payload)[inside:inside + len(payload) + 4]
        forgery.update(package=package, at=data_at + inside, bytes=fake)
        lines, _ = self.run_release(TWO_CHANGED)
        self.assertTrue(any(line.startswith(WHOLE) and NOT_ASKED in line for line in lines), lines)
        self.assertIsNone(rebuilt(lines))
        self.assertInstalled(TWO_CHANGED)

    def test_range_ignored_is_one_whole_download(self):
        self.serve_loopback("ignore")
        lines, moved = self.first_and_second_run()
        self.assertIn(WHOLE + SENT_WHOLE, lines)
        self.assertLessEqual(moved, 1.07 * os.path.getsize(self.package_path))
        self.assertInstalled(2)

    def test_package_replaced_between_requests_comes_whole(self):
        replaced = []

        def replace_before_the_spans(handler):
            # The first request after the end's: the package changes under it.
            rng = handler.headers.get("Range", "")
            if rng and not rng.startswith("bytes=-") and not replaced:
                replaced.append(self.publish(3))
            return False

        self.serve_loopback("multipart", replace_before_the_spans)
        self.run_release(1)
        self.publish(2)
        before = len(self.answers())
        status, out, err = self.box.run(self.url, timeout=300)
        self.assertEqual(status, 0, out + err)
        self.assertTrue(replaced)
        lines = self.box.log_lines()
        self.assertIn(WHOLE + SENT_WHOLE, lines)
        # The third release whole, nothing of the second.
        self.assertInstalled(3)
        moved = sum(sent for _, _, sent in self.answers()[before:])
        self.assertLessEqual(moved, os.path.getsize(self.package_path) + 512 * 1024)

    def test_a_rebuilt_package_that_fails_its_check_is_downloaded_whole(self):
        self.serve_loopback("multipart")
        self.run_release(1)
        # A byte of an unchanged entry's data damaged in the kept package:
        # the rebuilt package carries it, and its CRC-32 gives it away.
        kept = os.path.join(self.box.temp_base(), KEPT)
        with open(kept, "r+b") as data:
            data.seek(40 * MIB)
            byte = data.read(1)
            data.seek(40 * MIB)
            data.write(bytes([byte[0] ^ 0xFF]))
        lines, moved = self.run_release(2)
        self.assertTrue(any(line.startswith(WHOLE + REBUILT_REFUSED) for line in lines), lines)
        self.assertIsNone(rebuilt(lines))
        self.assertInstalled(2)


# The rows every program runs; the others are the plain Linux program's.
ROWS_EVERYWHERE = ("test_nginx_moves_only_the_changed_entry",
                   "test_nginx_a_release_made_fresh_moves_only_the_changed_entry",
                   "test_one_range_per_answer_a_release_made_fresh")


def nginx_row_only(case):
    """`case` (a subclass of DeltaUpdate) with the rows every program runs
    alone: the nginx row and those of a release made fresh."""
    for name in dir(DeltaUpdate):
        if name.startswith("test_") and name not in ROWS_EVERYWHERE:
            setattr(case, name, None)
    return case


@nginx_row_only
class KeyedDeltaUpdate(DeltaUpdate):
    """The keyed program: the rebuilt package's signature is checked before
    anything opens it."""

    def setUp(self):
        if not os.path.isfile(os.path.join(signed_test.KEYED_BIN_DIR, "test-key.pem")):
            self.skipTest("the keyed test program is not built: %s" % signed_test.KEYED_BIN_DIR)
        super().setUp()
        self.box.close()
        self.box = Sandbox(bin_dir=signed_test.KEYED_BIN_DIR)
        self.box.install("C:\\app")

    def publish(self, release):
        data = super().publish(release)
        with open(self.package_path + ".sig", "wb") as signature:
            signature.write(signed_test.sign(data))
        return data

    def test_nginx_moves_only_the_changed_entry(self):
        super().test_nginx_moves_only_the_changed_entry()
        lines = self.box.log_lines()
        second = lines[lines.index("Scarica aggiornamenti", 3):]
        at = second.index(rebuilt(second))
        self.assertEqual(second[at - 1], "Firma verificata")


if __name__ == "__main__":
    unittest.main()
