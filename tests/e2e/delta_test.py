"""Second runs that fetch only what changed: the last verified package is
kept in the profile, the server's package is compared with it through its ZIP
directory (asked for at the end of the file), and only the changed entry's
bytes travel; the package is put together in the run folder and installed as
a downloaded one would be. Servers that answer one range a request, or none,
and a package replaced on the server between two requests end in one whole
download of one package, never a mix of two.

A package of about 80 MB in six stored entries; the second release changes
the second entry (5 MiB, grown to 5.5 MiB), so that every entry after it
moves.
"""

import os
import random
import shutil
import sys
import tempfile
import unittest
import zipfile

import e2e_test
import sandbox
import signed_test
from sandbox import PACKAGE_PATH, Sandbox

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support_lib"))
import nginx_server  # noqa: E402
from http_server import LoopbackServer  # noqa: E402

MIB = 1 << 20
KEPT = "qdLuLir-pacchetto.zip"
REBUILT = "Pacchetto ricomposto per intervalli: "
ONE_CHANGED = REBUILT + "1 voci cambiate su 6, "
WHOLE = "Scarico completo: "
SENT_WHOLE = "il server ha inviato il pacchetto intero (200) a una richiesta per intervalli"
REBUILT_REFUSED = "il pacchetto ricomposto non supera il controllo ("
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


def write_package(path, release):
    """The release's package at `path`, replaced whole (a new file, so that
    its validators change): stored entries with fixed times, as a packer
    that keeps unchanged files' times writes them."""
    partial = path + ".new"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as archive:
        for name, data in entries(release):
            archive.writestr(zipfile.ZipInfo(name, date_time=(2026, 12, 1, 10, 0, 0)), data)
    os.replace(partial, path)
    with open(path, "rb") as package:
        return package.read()


def socket_buffers():
    """The most a TCP connection's two ends may hold in their buffers."""
    most = 0
    for name in ("tcp_rmem", "tcp_wmem"):
        with open("/proc/sys/net/ipv4/" + name) as values:
            most += int(values.read().split()[2])
    return most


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

    def tearDown(self):
        if self.server is not None:
            self.server.close()
        shutil.rmtree(self.served, ignore_errors=True)
        self.box.close()

    def publish(self, release):
        return write_package(self.package_path, release)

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

    def test_one_range_per_answer(self):
        self.serve_loopback("single")
        lines, moved = self.first_and_second_run()
        self.assertTrue((rebuilt(lines) or "").startswith(ONE_CHANGED), lines)
        self.assertLessEqual(moved, CHANGED_SIZE[2] + MIB)
        self.assertInstalled(2)

    def test_one_range_per_answer_with_two_changed_entries(self):
        # Both ranges asked for at once get the whole package, refused at its
        # head; then one range a request. What the server sent of the refused
        # answer before the connection closed is what the sockets' buffers
        # took at most.
        self.serve_loopback("single")
        self.run_release(1)
        lines, moved = self.run_release(TWO_CHANGED)
        line = rebuilt(lines) or ""
        self.assertTrue(line.startswith(REBUILT + "2 voci cambiate su 6, 4 richieste"), lines)
        changed = sum(size for name, size in LAYOUT if name in TWO_CHANGED_NAMES)
        self.assertLessEqual(moved, changed + MIB + socket_buffers())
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


def nginx_row_only(case):
    """`case` (a subclass of DeltaUpdate) with the nginx row alone: the
    others are the plain Linux program's."""
    for name in dir(DeltaUpdate):
        if name.startswith("test_") and name != "test_nginx_moves_only_the_changed_entry":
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
