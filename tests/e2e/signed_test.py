"""Whole runs of a program built with an update key (keyed-test/, keyed with
a throwaway key made when the build was configured): only the package its key
signed is installed; every kind of tampering ends with nothing unpacked or
installed, its cause in the run log and the box saying the package could not
be verified. The program built without a key never asks for a signature.

    QDLULIR_KEYED_BIN_DIR   the keyed program, its unzip library and test-key.pem
"""

import datetime
import io
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile

import e2e_test
import sandbox
from http_server import LoopbackServer
from sandbox import UpdateServer, make_package, wait_for

KEYED_BIN_DIR = os.environ.get("QDLULIR_KEYED_BIN_DIR",
                               os.path.join(os.path.dirname(__file__), "../../build/keyed-test"))
TEST_KEY = os.path.join(KEYED_BIN_DIR, "test-key.pem")
NOT_VERIFIED = "Impossibile verificare il pacchetto di aggiornamento: non sarà installato."
MISMATCH = "firma non corrispondente al pacchetto"
OFFICE_FOLDER = "C:\\dati\\qdLuLir-ufficio"
OFFICE_PACKAGE = OFFICE_FOLDER + "\\VUVidedi.zip"
OFFICE_DOWNLOAD = "Pacchetto da: server, per la cartella dell'ufficio; byte dal server: %d"
NO_SIGNATURE = "firma assente sul server (HTTP 404)"


def openssl(*arguments, cwd=None):
    subprocess.run(["openssl"] + list(arguments), cwd=cwd, check=True, capture_output=True,
                   timeout=60)


def sign(data, key=TEST_KEY):
    """The signature `openssl dgst -sha256 -sign` writes for `data`."""
    with tempfile.TemporaryDirectory() as folder:
        package = os.path.join(folder, "VUVidedi.zip")
        with open(package, "wb") as out:
            out.write(data)
        openssl("dgst", "-sha256", "-sign", key, "-out", package + ".sig", package)
        with open(package + ".sig", "rb") as signature:
            return signature.read()


def flipped(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x01]) + data[offset + 1:]


def replace_package(box, data, how):
    """Puts `data` in place of the package in the run folder of `box`: by a
    rename over it, or written into the file as it is ("in place")."""
    base = box.temp_base()
    for run in os.listdir(base):
        package = os.path.join(base, run, "VUVidedi.zip")
        if not os.path.isfile(package):
            continue
        if how == "rename":
            with open(package + ".altro", "wb") as out:
                out.write(data)
            os.replace(package + ".altro", package)
        else:
            with open(package, "r+b") as out:
                out.write(data)


def honest_and_forged():
    """A package and an unsigned one of the same size holding another executable."""
    honest = make_package({"VUVidedi.exe": b"MZ onesto " * 200, "STRUTOX.DAT": b"s"},
                          zipfile.ZIP_STORED)
    forged = make_package({"VUVidedi.exe": b"MZ falso! " * 200, "STRUTOX.DAT": b"s"},
                          zipfile.ZIP_STORED)
    assert len(honest) == len(forged)
    return honest, forged


def releases_with_versions():
    """Two executables with version resources: 1.2.0.10 and 1.2.0.11."""
    found = []
    for version in ("1.2.0.10", "1.2.0.11"):
        with open(os.path.join(os.path.dirname(__file__), "..", "data", "pe",
                               "release-%s.exe" % version), "rb") as f:
            found.append(f.read())
    return found


def tampering_rows(package, other_key):
    """(name, served package, signature, its status, cause in the log)."""
    good = sign(package)
    first_name_length = int.from_bytes(package[26:28], "little")
    central = package.rindex(b"PK\x01\x02")
    end = package.rindex(b"PK\x05\x06")
    return [
        ("a byte flipped in a local header", flipped(package, 10), good, 200, MISMATCH),
        ("a byte flipped in entry data", flipped(package, 30 + first_name_length + 3), good, 200,
         MISMATCH),
        ("a byte flipped in the central directory", flipped(package, central + 16), good, 200,
         MISMATCH),
        ("a byte flipped in the end record", flipped(package, end + 10), good, 200, MISMATCH),
        ("bytes appended", package + b"\0" * 16, good, 200, MISMATCH),
        ("the package cut short", package[:-100], good, 200, MISMATCH),
        ("the signature of another package", package,
         sign(make_package({"VUVidedi.exe": b"MZ altro"})), 200, MISMATCH),
        ("a signature by another key", package, sign(package, other_key), 200, MISMATCH),
        ("an empty signature file", package, b"", 200, "firma illeggibile (0 byte)"),
        ("an HTML 404 page for the signature", package, b"<html>non trovato</html>", 404,
         NO_SIGNATURE),
        ("an HTML page served as the signature", package, b"<html>non trovato</html>", 200,
         "firma illeggibile (24 byte)"),
        ("a 10 MB signature file", package, b"0" * (10 << 20), 200,
         "file della firma troppo grande (oltre 1024 byte)"),
        ("no signature on the server", package, None, 200, NO_SIGNATURE),
    ]


def memory_cgroup(limit):
    """A memory cgroup of its own below this process's, limited to `limit`
    bytes: (its folder, the file a process is moved into it by), or None
    where no such group can be made here (cgroup v1 or v2)."""
    with open("/proc/self/cgroup") as table:
        lines = [line.rstrip("\n").split(":", 2) for line in table]
    name = "qdlulir-seal-%d" % os.getpid()
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):
            folder = os.path.join("/sys/fs/cgroup/memory" + path, name)
            limit_file, procs = "memory.limit_in_bytes", "cgroup.procs"
            break
    else:
        path = next((path for number, _, path in lines if number == "0"), None)
        if path is None:
            return None
        folder = os.path.join("/sys/fs/cgroup" + path, name)
        limit_file, procs = "memory.max", "cgroup.procs"
    try:
        os.mkdir(folder)
    except OSError:
        return None
    try:
        with open(os.path.join(folder, limit_file), "w") as out:
            out.write(str(limit))
        return folder, os.path.join(folder, procs)
    except OSError:
        os.rmdir(folder)
        return None


class SealedCopyUnderAMemoryLimit(unittest.TestCase):
    """The sealed copy of a signed package takes room on the profile's volume,
    not memory: a run whose memory is limited to less than the package
    installs it."""

    PACKAGE_BYTES = 300 << 20
    LIMIT = 128 << 20

    def setUp(self):
        if not os.path.isfile(os.path.join(KEYED_BIN_DIR, "test-key.pem")):
            self.skipTest("the keyed test program is not built: %s" % KEYED_BIN_DIR)
        made = memory_cgroup(self.LIMIT)
        if made is None:
            self.skipTest("no memory cgroup can be made here")
        self.group, self.procs = made
        self.addCleanup(os.rmdir, self.group)

    def test_a_package_larger_than_the_memory_limit_is_installed(self):
        box = e2e_test.Sandbox(bin_dir=KEYED_BIN_DIR)
        self.addCleanup(box.close)
        # On a file system kept in memory (a tmpfs /tmp) every file, the
        # sealed copy too, is memory of the group: nothing to show there.
        kind = subprocess.run(["stat", "-f", "-c", "%T", box.root], capture_output=True,
                              text=True).stdout.strip()
        if kind in ("tmpfs", "ramfs"):
            self.skipTest("the sandbox lies on %s, whose files are memory" % kind)
        box.install("C:\\app")
        server = UpdateServer()
        self.addCleanup(server.close)
        large = bytes(self.PACKAGE_BYTES)
        server.package = make_package({"VUVidedi.exe": b"MZ grande VUVidedi",
                                       "manuale.bin": large}, zipfile.ZIP_STORED)
        server.signature = sign(server.package)
        box.write_ini()
        command = ["sh", "-c", 'echo $$ > "$0" && exec "$@"', self.procs, box.place_tool(),
                   "--headless"]
        process = subprocess.run(command, env=box.environment(server.url), capture_output=True,
                                 stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(process.returncode, 0, process.stderr)
        lines = box.log_lines()
        self.assertIn("Firma verificata", lines)
        self.assertEqual(box.read("C:\\app\\VUVidedi.exe"), b"MZ grande VUVidedi")
        # The kept package is the sealed copy, whole.
        with open(os.path.join(box.temp_base(), e2e_test.KEPT), "rb") as kept:
            self.assertEqual(kept.read(), server.package)


class SignedPackages(unittest.TestCase):
    # Names of the tampering rows to run; None: all of them.
    ROWS = None
    # What a user's exit reaches the headless program as.
    EXIT_SIGNAL = signal.SIGTERM

    @classmethod
    def setUpClass(cls):
        for name in sandbox.tool_file_names() + ("test-key.pem",):
            if not os.path.isfile(os.path.join(KEYED_BIN_DIR, name)):
                raise unittest.SkipTest("the keyed test program is not built: %s" % KEYED_BIN_DIR)
        cls.keys = tempfile.mkdtemp(prefix="qdlulir-keys-")
        cls.other_key = os.path.join(cls.keys, "intruso.pem")
        openssl("ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", cls.other_key)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.box = None
        self.server = UpdateServer()

    def tearDown(self):
        self.server.close()
        if self.box:
            self.box.close()

    def fresh_box(self, keyed=True):
        if self.box:
            self.box.close()
        # The Sandbox of e2e_test: the Wine tests put theirs in its place.
        self.box = e2e_test.Sandbox(bin_dir=KEYED_BIN_DIR if keyed else None)
        self.box.install("C:\\app")
        return self.box

    def run_lines(self):
        """The log of the one run, without the installation check's lines (checked)."""
        return self.box.without_search(self.box.log_lines())

    def download_lines(self, url, for_office=None):
        """The download's lines; `for_office`: the bytes of the package this
        run downloaded for the office folder (the server's signature read,
        the folder holding nothing of it), None when the server gave no
        signature to hold an office copy to."""
        office = [] if for_office is None else [OFFICE_DOWNLOAD % for_office]
        return (["Scarica aggiornamenti", "Scarica da: " + url, self.run_lines()[4],
                 "Scarico riuscito "] + office + ["Verifica firma: " + url + ".sig"])

    def test_a_package_signed_with_the_key_is_installed(self):
        self.fresh_box()
        self.server.signature = sign(self.server.package)
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        lines = self.run_lines()
        self.assertEqual(lines[2:12], self.download_lines(self.server.url, len(self.server.package)) + [
            "Firma verificata",
            "Pacchetto lasciato nella cartella dell'ufficio: " + OFFICE_PACKAGE,
            "Aggiornamento necessario: C:\\app\\VUVidedi.exe diverso dal pacchetto",
            "Fa aggiornamenti "])
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), e2e_test.NEW["VUVidedi.exe"])
        self.assertEqual(self.box.read("C:\\app\\_qdLuLir.exe"), e2e_test.NEW["qdLuLir.exe"])
        self.assertEqual(self.box.read("C:\\dati\\STRUTOX.DAT"), b"strutture nuove")
        self.assertNotIn(NOT_VERIFIED, err)

    def test_a_package_swapped_while_its_signature_arrives_is_never_installed(self):
        # The package in the run folder is replaced (by a rename, or written
        # in place) with an unsigned one of the same size while the signature
        # is on its way: the signed bytes verify, but what was unpacked is
        # not them. Nothing is installed or remembered, and the next run
        # against the honest server installs the signed package.
        honest, forged = honest_and_forged()
        for how in ("rename", "in place"):
            with self.subTest(how):
                self.fresh_box()
                before = self.box.read("C:\\app\\VUVidedi.exe")
                self.server.package = honest
                self.server.signature = sign(honest)
                self.server.before_signature = lambda: replace_package(self.box, forged, how)
                status, out, err = self.box.run(self.server.url)
                self.assertEqual(status, 6, err)
                self.assertIn(e2e_test.PACKAGE_INVALID, out)
                self.assertIn(NOT_VERIFIED, err)
                lines = self.box.log_lines()
                self.assertIn("Firma verificata", lines)
                self.assertIn("Pacchetto non verificato: il file del pacchetto è cambiato dopo la "
                              "verifica della firma (" + MISMATCH + ")", lines)
                self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), before)
                self.assertFalse(os.path.exists(os.path.join(self.box.temp_base(), e2e_test.REMEMBERED)))

                self.server.before_signature = None
                status, out, err = self.box.run(self.server.url)
                self.assertEqual(status, 0, err)
                self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), b"MZ onesto " * 200)

    def run_with_pauses(self, url, before_unpacking, after_unpacking):
        """One run that pauses (QDLULIR_TEST_PAUSES) once the package passed
        every check and again once it is unpacked, calling the two functions
        there; returns its exit status and standard error."""
        pauses = tempfile.mkdtemp(prefix="qdlulir-pauses-")
        self.addCleanup(lambda: os.rmdir(pauses))
        process = self.box.start(url, env={"QDLULIR_TEST_PAUSES": pauses})
        self.addCleanup(lambda: process.poll() is None and process.kill())
        for point, act in (("prima-estrazione", before_unpacking),
                           ("dopo-estrazione", after_unpacking)):
            mark = os.path.join(pauses, point)
            wait_for(lambda: os.path.exists(mark) or process.poll() is not None, 60)
            self.assertTrue(os.path.exists(mark), "the run never paused at " + point)
            act()
            os.remove(mark)
        out, err = process.communicate(timeout=60)
        return process.returncode, err

    def assert_only_the_signed_package_used(self, status, err, executable, package):
        self.assertEqual(status, 0, err)
        lines = self.box.log_lines()
        self.assertIn("Firma verificata", lines)
        self.assertFalse([line for line in lines if line.startswith("Pacchetto non ")], lines)
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), executable)
        with open(os.path.join(self.box.temp_base(), e2e_test.KEPT), "rb") as kept:
            self.assertEqual(kept.read(), package)

    @unittest.skipIf(sandbox.RUNNER == "wine",
                     "a Linux process ignores the sharing the Windows program holds the package with")
    def test_a_package_swapped_after_its_check_is_never_what_is_unpacked(self):
        # Once the package passed every check, the package file in the run
        # folder is replaced with an unsigned one of the same size (by
        # rename, or written in place); once it is unpacked, the signed bytes
        # are put back, or the forged ones left. What is unpacked, installed
        # and kept for the next run is the signed package all the same.
        honest, forged = honest_and_forged()
        for how, put_back in (("rename", True), ("in place", True), ("in place", False)):
            with self.subTest(how=how, put_back=put_back):
                self.fresh_box()
                self.server.package = honest
                self.server.signature = sign(honest)
                status, err = self.run_with_pauses(
                    self.server.url, lambda: replace_package(self.box, forged, how),
                    lambda: put_back and replace_package(self.box, honest, how))
                self.assert_only_the_signed_package_used(status, err, b"MZ onesto " * 200, honest)

    @unittest.skipIf(sandbox.RUNNER == "wine",
                     "a Linux process ignores the sharing the Windows program holds the package with")
    def test_a_rebuilt_package_swapped_after_its_check_is_never_what_is_unpacked(self):
        # The same for a package put together from the kept one and the
        # changed entry's bytes (a server that answers ranges).
        served = tempfile.mkdtemp(prefix="qdlulir-signed-")
        self.addCleanup(lambda: shutil.rmtree(served, ignore_errors=True))
        path = os.path.join(served, sandbox.PACKAGE_PATH.strip("/"))
        os.makedirs(os.path.dirname(path))
        server = LoopbackServer(served, ranges="multipart").start()
        self.addCleanup(server.close)
        url = server.url(sandbox.PACKAGE_PATH)
        bulk = random.Random(24).randbytes(600 << 10)

        def package_with(executable):
            # Fixed times: only the executable differs between two releases.
            buffer = io.BytesIO()
            with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
                for name, data in (("VUVidedi.exe", executable), ("ARCHIVIO.BIN", bulk)):
                    archive.writestr(zipfile.ZipInfo(name, date_time=(2026, 12, 1, 10, 0, 0)), data)
            return buffer.getvalue()

        def publish(executable):
            package = package_with(executable)
            with open(path + ".new", "wb") as out:
                out.write(package)
            os.replace(path + ".new", path)
            with open(path + ".sig", "wb") as out:
                out.write(sign(package))
            return package

        self.fresh_box()
        first = publish(b"MZ prima! " * 200)
        status, out, err = self.box.run(url)
        self.assertEqual(status, 0, err)
        honest = publish(b"MZ onesto " * 200)
        forged = package_with(b"MZ falso! " * 200)
        self.assertNotEqual(first, honest)
        status, err = self.run_with_pauses(url, lambda: replace_package(self.box, forged, "rename"),
                                           lambda: replace_package(self.box, honest, "rename"))
        self.assertTrue([line for line in self.box.log_lines()
                         if line.startswith("Pacchetto ricomposto per intervalli: 1 voci cambiate")],
                        self.box.log_lines())
        self.assert_only_the_signed_package_used(status, err, b"MZ onesto " * 200, honest)

    def hold_lock(self, windows_path):
        """Another run's hold on a folder's lock file; returns its release."""
        return e2e_test.hold_lock_here(self.box, windows_path)

    # A running program's hold on its executable (the Wine tests put
    # Windows's own in its place).
    holding_open = e2e_test.EndToEnd.holding_open

    def stopped_during_the_download(self):
        """A run signalled while its package arrives slowly: its status."""
        self.server.package = make_package({"VUVidedi.exe": b"MZ" + os.urandom(256 << 10)},
                                           zipfile.ZIP_STORED)
        self.server.signature = sign(self.server.package)
        self.server.rate = 16 << 10
        process = self.box.start(self.server.url)
        self.addCleanup(lambda: process.poll() is None and process.kill())

        def asked():
            try:
                return any(line.startswith("Scarica a: ") for line in self.box.log_lines())
            except (OSError, AssertionError):  # not there yet, or a line half written
                return False
        self.assertTrue(wait_for(asked, 60), "the download never started")
        # Well into a transfer of 16 seconds.
        time.sleep(1)
        process.send_signal(self.EXIT_SIGNAL)
        process.communicate(timeout=30)
        return process.returncode

    def test_each_outcome_ends_with_its_exit_status(self):
        # The keyed program, each package signed unless the row says
        # otherwise: (name, what the row changes, expected status).
        v10, v11 = releases_with_versions()

        def run(url=None):
            return self.box.run(url or self.server.url)[0]

        def not_needed():
            run()
            return run()

        def not_found():
            os.remove(self.box.native("C:\\app\\VUVidedi.exe"))
            return run()

        def in_use():
            with self.holding_open("C:\\app\\VUVidedi.exe"):
                return run()

        def serving(package, signature=None):
            self.server.package = package
            self.server.signature = sign(package) if signature is None else signature
            return run()

        def older():
            with open(self.box.native("C:\\app\\VUVidedi.exe"), "wb") as out:
                out.write(v11)
            return serving(make_package({"VUVidedi.exe": v10}))

        def answering(mode):
            self.server.mode = mode
            return run()

        rows = [
            ("updated", run, 0),
            ("not needed", not_needed, 4),
            ("not found", not_found, 2),
            ("in use", in_use, 1),
            ("404", lambda: answering("404"), 5),
            ("500", lambda: answering("500"), 5),
            ("server down", lambda: run(sandbox.closed_port_url()), 5),
            ("an HTML page as package", lambda: serving(b"<html>Accesso negato</html>"), 6),
            ("a bad signature", lambda: serving(self.server.package,
                                                sign(make_package({"VUVidedi.exe": b"MZ altro"}))), 6),
            ("an older release", older, 6),
        ]
        if self.EXIT_SIGNAL is not None:
            rows.append(("stopped during a slow download", self.stopped_during_the_download, 7))
        for name, act, expected in rows:
            with self.subTest(name):
                self.fresh_box()
                self.server.mode = "ok"
                self.server.rate = None
                self.server.package = sandbox.default_package()
                self.server.signature = sign(self.server.package)
                self.assertEqual(act(), expected, "\n".join(self.box.log_lines()))

    def test_an_unpacked_file_changed_while_the_run_waits_is_never_installed(self):
        # The signed package verifies and is unpacked; what is then changed
        # in the run folder is not installed, and the next run installs the
        # signed package.
        self.fresh_box()
        self.server.signature = sign(self.server.package)
        e2e_test.change_an_unpacked_file_while_the_run_waits(self, self.box, self.server,
                                                              self.hold_lock)
        self.assertIn("Firma verificata", self.box.log_lines())
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), e2e_test.NEW["VUVidedi.exe"])

    def test_the_exit_signal_while_the_signature_trickles_ends_the_run_at_once(self):
        # The signature comes at a byte a second; the run is signalled while
        # it arrives and is over within a second, with nothing installed.
        self.fresh_box()
        before = self.box.read("C:\\app\\VUVidedi.exe")
        self.server.signature = sign(self.server.package)
        self.server.signature_drip = 1
        asked = threading.Event()
        self.server.before_signature = asked.set
        process = self.box.start(self.server.url)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.assertTrue(asked.wait(60), "the signature was never asked for")
        # Into the trickle: its first bytes are in, the rest is on its way.
        time.sleep(0.5)
        sent = datetime.datetime.now()
        process.send_signal(self.EXIT_SIGNAL)
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 7, err)
        self.assertLess(self.box.seconds_to_last_line(sent), 1.0)
        lines = self.run_lines()
        # The office folder asks for the signature before anything else.
        self.assertEqual(lines[2:5], self.download_lines(self.server.url)[:3])
        self.assertEqual(lines[5:], ["Premuto esci: False", "Scarico interrotto: premuto esci",
                                     "uscita qdlulir",
                                     "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"])
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), before)
        self.assertFalse(self.box.exists("C:\\dati\\STRUTOX.DAT"))
        self.assertEqual(os.listdir(self.box.temp_base()), [])

    def test_no_way_back_to_an_older_release_unless_the_package_says_so(self):
        # Real executables with version resources: the vendor's own older
        # package, validly signed, is refused where a newer release is
        # installed; the same release with a declared return, and a newer
        # one, are installed.
        v10, v11 = releases_with_versions()
        rows = [
            ("1.2.0.11 installed, the signed 1.2.0.10 offered", v11, {"VUVidedi.exe": v10}, 6, v11,
             "Installazione più recente del pacchetto, lasciata com'è: C:\\app\\ "
             "(installata 1.2.0.11, pacchetto 1.2.0.10)"),
            ("the same with a declared return", v11,
             {"VUVidedi.exe": v10, "qdLuLir-ritorno.txt": b"torna alla 1.2.0.10"}, 0, v10,
             "Ritorno dichiarato dal pacchetto (qdLuLir-ritorno.txt): torna alla 1.2.0.10"),
            ("1.2.0.10 installed, 1.2.0.11 offered", v10, {"VUVidedi.exe": v11}, 0, v11, None),
        ]
        for name, installed, entries, expected_status, after, line in rows:
            with self.subTest(name):
                self.fresh_box()
                with open(self.box.native("C:\\app\\VUVidedi.exe"), "wb") as out:
                    out.write(installed)
                self.server.package = make_package(entries)
                self.server.signature = sign(self.server.package)
                status, out, err = self.box.run(self.server.url)
                self.assertEqual(status, expected_status, err)
                lines = self.box.log_lines()
                self.assertIn("Firma verificata", lines)
                if line:
                    self.assertIn(line, lines)
                if expected_status:
                    self.assertIn("Aggiornamento non eseguito;\nla versione installata è più recente "
                                  "di quella del pacchetto", out)
                self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), after)

    @unittest.skipIf(sandbox.RUNNER == "wine",
                     "a Linux process ignores the sharing the Windows program holds the unpacked "
                     "files with")
    def test_the_guard_compares_the_release_that_was_hashed(self):
        # The validly signed 1.2.0.10 where 1.2.0.11 is installed: once it is
        # unpacked, an executable of a far higher release (40000.65535.32768.1)
        # is put at the unpacked executable's name, by rename or written in
        # place. The guard compares the release of the bytes it hashed: the
        # installed 1.2.0.11 stays.
        v10, v11 = releases_with_versions()
        with open(os.path.join(os.path.dirname(__file__), "..", "data", "pe",
                               "highparts64.exe"), "rb") as f:
            higher = f.read()
        for how in ("rename", "in place"):
            with self.subTest(how):
                self.fresh_box()
                with open(self.box.native("C:\\app\\VUVidedi.exe"), "wb") as out:
                    out.write(v11)
                self.server.package = make_package({"VUVidedi.exe": v10})
                self.server.signature = sign(self.server.package)

                def swap():
                    unpacked = [os.path.join(root, "VUVidedi.exe")
                                for root, _, names in os.walk(self.box.temp_base())
                                if "VUVidedi.exe" in names]
                    self.assertEqual(len(unpacked), 1, unpacked)
                    if how == "rename":
                        with open(unpacked[0] + ".nuovo", "wb") as out:
                            out.write(higher)
                        os.replace(unpacked[0] + ".nuovo", unpacked[0])
                    else:
                        with open(unpacked[0], "r+b") as out:
                            out.write(higher)

                status, err = self.run_with_pauses(self.server.url, lambda: None, swap)
                self.assertEqual(status, 6, err)
                lines = self.box.log_lines()
                self.assertIn("Installazione più recente del pacchetto, lasciata com'è: C:\\app\\ "
                              "(installata 1.2.0.11, pacchetto 1.2.0.10)", lines)
                self.assertFalse([line for line in lines if "40000" in line], lines)
                self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), v11)

    def test_tampering_leaves_everything_as_it_was(self):
        package = self.server.package
        for name, served, signature, signature_status, cause in tampering_rows(package, self.other_key):
            if self.ROWS is not None and name not in self.ROWS:
                continue
            with self.subTest(name):
                self.fresh_box()
                self.server.package = served
                self.server.signature = signature
                self.server.signature_status = signature_status
                status, out, err = self.box.run(self.server.url)
                self.assertEqual(status, 6, err)
                self.assertIn(e2e_test.PACKAGE_INVALID, out)
                self.assertIn(NOT_VERIFIED, err)
                self.assertNotIn(e2e_test.DOWNLOAD_ERROR, err)
                lines = self.run_lines()
                # A signature the server gives is what an office copy is held
                # to: this run downloads for the office, and leaves nothing
                # there once the package is refused.
                office = (len(served) if signature_status == 200 and signature is not None
                          and len(signature) <= 1024 else None)
                expected = self.download_lines(self.server.url, office) + [
                    "Pacchetto non verificato: " + cause]
                self.assertEqual(lines[2:2 + len(expected)], expected)
                self.assertEqual(os.listdir(self.box.native(OFFICE_FOLDER)) if office else [], [])
                self.assertNotIn("Fa aggiornamenti ", lines)
                self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), b"MZ vecchio VUVidedi")
                self.assertFalse(self.box.exists("C:\\app\\_qdLuLir.exe"))
                self.assertFalse(self.box.exists("C:\\dati\\STRUTOX.DAT"))
                self.assertEqual(os.listdir(self.box.temp_base()), [], "run folder removed")

    @unittest.skipIf(sandbox.RUNNER == "wine", "the plain Windows build runs in e2e_wine_test")
    def test_without_a_key_no_signature_is_asked_for(self):
        self.fresh_box(keyed=False)
        self.server.signature = b"non una firma"
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.server.paths, [sandbox.PACKAGE_PATH])
        self.assertFalse([line for line in self.box.log_lines() if "firma" in line.lower()])

    @unittest.skipIf(sandbox.RUNNER == "wine", "reads the program's standard output")
    def test_version_says_whether_packages_are_verified(self):
        for folder, expected in ((KEYED_BIN_DIR, "Pacchetti verificati"),
                                 (sandbox.BIN_DIR, "Pacchetti NON verificati")):
            with self.subTest(expected):
                out = subprocess.run([os.path.join(folder, sandbox.tool_file_names()[0]), "--version"],
                                     capture_output=True, check=True, timeout=60).stdout.decode()
                self.assertIn(expected, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
