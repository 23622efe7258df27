"""The office folder (C:\\dati\\qdLuLir-ufficio, beside the database every
workstation shares), with the keyed program: a run takes the package from
there only when its own sealed copy verifies against the signature the server
gives now; one run downloads for the office while the others wait for its
growing file; whatever is wrong with the folder, a run ends as it would
without it. The program built without a key neither makes nor reads it.

    QDLULIR_KEYED_BIN_DIR   the keyed program, its unzip library and test-key.pem
"""

import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

import e2e_test
import sandbox
from e2e_test import hold_lock_here
from rush_test import finish_all, rush_profiles
from http_server import Content
from sandbox import UpdateServer, make_package, wait_for
from signed_test import KEYED_BIN_DIR, MISMATCH, flipped, openssl, sign

WINE = sandbox.RUNNER == "wine"
OFFICE = "C:\\dati\\qdLuLir-ufficio"
PACKAGE = OFFICE + "\\VUVidedi.zip"
SIGNATURE = PACKAGE + ".sig"
PASSED_OVER = "Copia della cartella dell'ufficio scartata: " + PACKAGE + " (%s)"
NOT_A_FILE = "al suo posto non c'è un file ordinario"
OTHER_RELEASE = "la firma accanto non è quella che il server dà ora (un altro rilascio)"
DOWNLOADED = "Pacchetto da: server, per la cartella dell'ufficio; byte dal server: %d"
FROM_OFFICE = "Pacchetto da: cartella dell'ufficio " + PACKAGE + "; byte dal server: 0"
LEFT = "Pacchetto lasciato nella cartella dell'ufficio: " + PACKAGE
UNUSABLE = "Cartella dell'ufficio non utilizzabile, scarico in proprio: " + OFFICE + " ("
WAITING = "Attesa: un'altra postazione sta scaricando l'aggiornamento nella cartella " + OFFICE
STALLED = "Lo scarico dell'altra postazione non avanza: scarico in proprio (fermo da "
NOT_NEEDED = "Aggiornamento non necessario;\nla versione in uso è già aggiornata"


def keyed_program_missing():
    return not os.path.isfile(os.path.join(KEYED_BIN_DIR, "test-key.pem"))


def package_bodies(server):
    """The answers to the package's own path that carried it (200 or 206)."""
    return [size for status, size in server.package_answers() if status in (200, 206)]


class OfficeCase(unittest.TestCase):
    # Names of the table rows to run (run_each); None: all of them.
    ROWS = None

    def setUp(self):
        if keyed_program_missing():
            self.skipTest("the keyed test program is not built: %s" % KEYED_BIN_DIR)
        self.server = UpdateServer()
        self.addCleanup(self.server.close)
        self.current = self.server.package
        self.current_signature = sign(self.current)
        self.server.signature = self.current_signature
        self.box = None

    def fresh_box(self, keyed=True):
        if self.box:
            self.box.close()
        self.box = e2e_test.Sandbox(bin_dir=KEYED_BIN_DIR if keyed else None)
        self.addCleanup(self.box.close)
        self.box.install("C:\\app")
        return self.box

    def plant(self, package=None, signature=None):
        """The office folder holding `package` and `signature` (bytes; None:
        nothing at that name)."""
        os.makedirs(self.box.native(OFFICE), exist_ok=True)
        for path, data in ((PACKAGE, package), (SIGNATURE, signature)):
            if data is not None:
                with open(self.box.native(path), "wb") as out:
                    out.write(data)

    def run_each(self, rows, check):
        """For each (name, plant, ...) row that ROWS names (all when None), as
        a subtest: a new sandbox, the row planted, one run; once the current
        package is checked installed, check(row, the run's log lines)."""
        for row in rows:
            name, plant = row[0], row[1]
            if self.ROWS is not None and name not in self.ROWS:
                continue
            with self.subTest(name):
                self.fresh_box()
                plant()
                self.server.httpd.answers.clear()
                status, out, err = self.box.run(self.server.url)
                self.assertInstalledCurrent(status, err)
                check(row, self.box.log_lines())

    def assertInstalledCurrent(self, status, err):
        self.assertEqual(status, 0, err)
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), e2e_test.NEW["VUVidedi.exe"])
        self.assertEqual(self.box.read("C:\\dati\\STRUTOX.DAT"), b"strutture nuove")

    def assertOfficeCurrent(self):
        self.assertEqual(self.box.read(PACKAGE), self.current)
        self.assertEqual(self.box.read(SIGNATURE), self.current_signature)
        names = os.listdir(self.box.native(OFFICE))
        self.assertFalse([name for name in names if name.endswith(".qdlulir-nuovo")
                          or name.endswith(".part") or name.endswith(".lock")], names)


class BadOfficeCopies(OfficeCase):
    """Each bad copy, before one run of a workstation not yet updated: the
    server's current package is installed, the copy is named in the log as
    passed over, and the server sent the package once."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="qdlulir-keys-")
        cls.other_key = os.path.join(cls.keys, "intruso.pem")
        openssl("ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", cls.other_key)

    def rows(self):
        older = make_package({"VUVidedi.exe": b"MZ vecchio rilascio " * 90,
                              "STRUTOX.DAT": b"strutture vecchie"})
        good = self.current_signature
        # (name, what to plant, cause, the office holds the current pair after)
        return [
            ("cut short", lambda: self.plant(self.current[:-100], good), MISMATCH, True),
            ("one byte changed", lambda: self.plant(flipped(self.current, 40), good), MISMATCH,
             True),
            ("signed with another key",
             lambda: self.plant(self.current, sign(self.current, self.other_key)), OTHER_RELEASE,
             True),
            ("an older release signed with the right key",
             lambda: self.plant(older, sign(older)), OTHER_RELEASE, True),
            ("a stale signature beside the current package",
             lambda: self.plant(self.current, sign(older)), OTHER_RELEASE, True),
            ("a link in the package's place", self.plant_link, NOT_A_FILE, True),
            ("a folder in the package's place", self.plant_folder, NOT_A_FILE, False),
        ]

    def plant_link(self):
        # To the server's very package: still never read through a link.
        self.plant(signature=self.current_signature)
        target = self.box.native("C:\\altrove.zip")
        with open(target, "wb") as out:
            out.write(self.current)
        os.symlink(target, self.box.native(PACKAGE))

    def plant_folder(self):
        self.plant(signature=self.current_signature)
        os.makedirs(self.box.native(PACKAGE))

    def test_a_bad_copy_is_passed_over_and_the_server_package_installed(self):
        def check(row, lines):
            _, _, cause, published = row
            self.assertIn(PASSED_OVER % cause, lines)
            self.assertIn(DOWNLOADED % len(self.current), lines)
            self.assertEqual(len(package_bodies(self.server)), 1)
            if published:
                self.assertIn(LEFT, lines)
                self.assertOfficeCurrent()
            else:
                self.assertTrue([line for line in lines if line.startswith(
                    "Pacchetto non lasciato nella cartella dell'ufficio: ")], lines)
                self.assertTrue(os.path.isdir(self.box.native(PACKAGE)))
        self.run_each(self.rows(), check)

    def test_a_current_copy_is_taken_without_asking_for_the_package(self):
        # The office holds what the server publishes now: the package is not
        # asked for at all, on the first run or on the next one (which finds
        # the installation current).
        self.fresh_box()
        self.plant(self.current, self.current_signature)
        for expected in (0, 4):
            self.server.httpd.answers.clear()
            status, out, err = self.box.run(self.server.url)
            self.assertEqual(status, expected, err)
            self.assertEqual(self.server.paths, [sandbox.PACKAGE_PATH + ".sig"])
            self.assertEqual(self.box.log_lines().count(FROM_OFFICE), 1 if expected == 0 else 2)
        self.assertIn(NOT_NEEDED, out)
        self.assertInstalledCurrent(0, err)

    def test_after_its_own_download_the_next_run_asks_as_before(self):
        # The workstation that downloaded for the office remembers what the
        # server said of the package: its next run asks on those conditions,
        # gets 304 and ends not needed, the office folder left alone.
        self.fresh_box()
        status, out, err = self.box.run(self.server.url)
        self.assertInstalledCurrent(status, err)
        self.server.httpd.answers.clear()
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 4, err)
        self.assertIn(NOT_NEEDED, out)
        self.assertEqual(self.server.paths, [sandbox.PACKAGE_PATH + ".sig", sandbox.PACKAGE_PATH])
        self.assertEqual(self.server.package_answers()[0][0], 304)
        lines = self.box.log_lines()
        second = lines[len(lines) - lines[::-1].index("Scarica aggiornamenti"):]
        self.assertFalse([line for line in second if "ufficio" in line], second)


class NeverWorse(OfficeCase):
    """Whatever keeps the office folder from being used, the run downloads
    for itself and ends as it would without one, saying so once."""

    def test_an_office_folder_that_cannot_be_used(self):
        def a_file():
            with open(self.box.native(OFFICE), "wb") as out:
                out.write(b"non una cartella")

        def a_link():
            os.makedirs(self.box.native("C:\\altrove"))
            os.symlink(self.box.native("C:\\altrove"), self.box.native(OFFICE))

        def check(row, lines):
            self.assertEqual(len([line for line in lines if line.startswith(UNUSABLE)]), 1, lines)
            self.assertEqual(len(package_bodies(self.server)), 1)
            if row[0] == "a link in its place":
                self.assertEqual(os.listdir(self.box.native("C:\\altrove")), [])
        self.run_each((("a file in its place", a_file), ("a link in its place", a_link)), check)

    @unittest.skipIf(WINE, "mounts a Linux tmpfs")
    def test_a_full_office_folder(self):
        # The office folder is a 1 MiB disk; the package is larger.
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("needs a mount namespace of its own (root)")
        self.fresh_box()
        self.current = make_package(dict(e2e_test.NEW, **{
            "STRUTOX.DAT": b"strutture nuove",
            "manuale.bin": random.Random(3).randbytes(2 << 20)}), zipfile.ZIP_STORED)
        self.server.package = self.current
        self.server.signature = self.current_signature = sign(self.current)
        os.makedirs(self.box.native(OFFICE))
        self.box.write_ini()
        script = ('mount --make-rprivate / && mount -t tmpfs -o size=1m qdlulir "$1" || exit 99\n'
                  'exec "$2" --headless')
        process = subprocess.run(
            ["unshare", "-m", "sh", "-c", script, "sh", self.box.native(OFFICE),
             self.box.place_tool()],
            env=self.box.environment(self.server.url), capture_output=True,
            stdin=subprocess.DEVNULL, timeout=120)
        self.assertInstalledCurrent(process.returncode, process.stderr.decode())
        lines = self.box.log_lines()
        self.assertEqual(len([line for line in lines if line.startswith(UNUSABLE)]), 1, lines)
        self.assertNotIn(e2e_test.DOWNLOAD_ERROR, process.stderr.decode())
        # The share's bytes went with the failed write; the run's own
        # download brought the package whole.
        self.assertEqual(len(package_bodies(self.server)), 2)

    @unittest.skipIf(WINE, "the plain Windows build runs in e2e_wine_test")
    def test_without_a_key_there_is_no_office_folder(self):
        self.fresh_box(keyed=False)
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertFalse(self.box.exists(OFFICE))
        self.assertFalse([line for line in self.box.log_lines() if "ufficio" in line])


class RangesServer(UpdateServer):
    """The update server answering ranges as nginx does (several in one
    multipart body)."""

    def answer(self, request):
        if request.path != sandbox.PACKAGE_PATH:
            return super().answer(request)
        request.send_content(Content(self.package, validators=self.validators_of(self.package),
                                     content_type="application/zip"), ranges="multipart")
        return True


class RangesFromTheOffice(OfficeCase):
    """A workstation that keeps no package of its own, whose office folder
    holds the release before: only what changed comes from the server, and
    the office then holds the new release and the one before."""

    def test_the_office_package_is_a_source_of_ranges(self):
        self.server.close()
        self.server = RangesServer()
        self.addCleanup(self.server.close)
        rng = random.Random(41)
        manual = rng.randbytes(3 << 20)
        older = make_package({"VUVidedi.exe": b"MZ" + rng.randbytes(300000),
                              "STRUTOX.DAT": b"strutture vecchie", "manuale.bin": manual},
                             zipfile.ZIP_STORED)
        self.current = make_package(dict(e2e_test.NEW, **{"STRUTOX.DAT": b"strutture nuove",
                                                          "manuale.bin": manual}),
                                    zipfile.ZIP_STORED)
        self.server.package = self.current
        self.server.signature = self.current_signature = sign(self.current)
        self.fresh_box()
        self.plant(older, sign(older))
        status, out, err = self.box.run(self.server.url)
        self.assertInstalledCurrent(status, err)
        lines = self.box.log_lines()
        self.assertIn(PASSED_OVER % OTHER_RELEASE, lines)
        came = [line for line in lines if line.startswith("Pacchetto da: ")]
        self.assertEqual(len(came), 1, lines)
        prefix = "Pacchetto da: server per intervalli, per la cartella dell'ufficio; byte dal server: "
        self.assertTrue(came[0].startswith(prefix), came)
        self.assertLess(int(came[0][len(prefix):]), len(self.current) - len(manual) + (256 << 10))
        self.assertLess(sum(package_bodies(self.server)), len(self.current) // 2)
        self.assertOfficeCurrent()
        self.assertEqual(self.box.read(OFFICE + "\\VUVidedi-precedente.zip"), older)


class WaitForTheOffice(OfficeCase):
    """Another workstation downloads for the office (the test holds the
    download lock and grows a private file): a run waits while the file
    grows, then takes the published package; or, once the file stops
    growing for the stated bound, downloads for itself."""

    LOCK = OFFICE + "\\qdLuLir-scarico.lock"
    GROWING = OFFICE + "\\VUVidedi.zip.altra0.qdlulir-nuovo.part"

    def hold_lock(self, windows_path):
        """The other workstation's hold on the download lock; returns its release."""
        return hold_lock_here(self.box, windows_path)

    def start_waiting_run(self, stall_ms):
        self.fresh_box()
        os.makedirs(self.box.native(OFFICE))
        release = self.hold_lock(self.LOCK)
        self.addCleanup(release)
        process = self.box.start(self.server.url, env={"QDLULIR_OFFICE_STALL_MS": str(stall_ms)})
        self.addCleanup(lambda: process.poll() is None and process.kill())
        log = self.box.log_path()

        def waiting():
            if not os.path.exists(log):
                return False
            with open(log, encoding="utf-8", errors="replace") as text:
                return WAITING in text.read()
        self.assertTrue(wait_for(waiting, 60, 0.05), "the run never waited")
        return process, release

    def grow(self, until):
        with open(self.box.native(self.GROWING), "ab") as out:
            while not until():
                out.write(b"x" * 4096)
                out.flush()
                time.sleep(0.05)

    def test_the_published_package_is_taken_after_the_wait(self):
        process, release = self.start_waiting_run(stall_ms=2000)
        grown = time.monotonic() + 3
        self.grow(lambda: time.monotonic() > grown or process.poll() is not None)
        self.assertIsNone(process.poll(), "the run did not wait for the growing file")
        self.assertNotIn(sandbox.PACKAGE_PATH, self.server.paths)
        os.remove(self.box.native(self.GROWING))
        self.plant(self.current, self.current_signature)
        release()
        out, err = process.communicate(timeout=60)
        self.assertInstalledCurrent(process.returncode, err.decode())
        self.assertNotIn(sandbox.PACKAGE_PATH, self.server.paths)
        lines = self.box.log_lines()
        self.assertIn(FROM_OFFICE, lines)
        self.assertFalse([line for line in lines if line.startswith(STALLED)], lines)

    @unittest.skipIf(WINE, "no exit signal reaches a headless run under Wine")
    def test_the_exit_signal_ends_the_wait_at_once(self):
        process, release = self.start_waiting_run(stall_ms=30000)
        lines = sandbox.sigterm_ends_the_run_at_once(
            self, self.box, process, ["Premuto esci: False", "Scarico interrotto: premuto esci"])
        self.assertEqual(lines[-5], WAITING)
        self.assertNotIn(sandbox.PACKAGE_PATH, self.server.paths)
        self.assertEqual(os.listdir(self.box.temp_base()), [])

    @unittest.skipIf(WINE, "Wine gives the runs of one prefix that live at once one profile: "
                           "the other run holding the folder makes the second workstation the first")
    def test_a_run_that_found_the_package_installed_while_it_waited_asks_as_before(self):
        # One workstation installed the package (its office copy gone
        # since); another downloads it for the office, waits for the
        # installation folder and finds it installed meanwhile. It keeps
        # what the server signed all the same: its next run asks on the
        # conditions it remembers, gets 304 and leaves the office folder
        # alone.
        self.fresh_box()
        status, out, err = self.box.run(self.server.url)
        self.assertInstalledCurrent(status, err)
        shutil.rmtree(self.box.native(OFFICE))
        release = self.hold_lock("C:\\app\\qdLuLir.lock")
        self.addCleanup(release)
        process = self.box.start(self.server.url, profile="bruno",
                                 env={"QDLULIR_LOCK_WAIT_MS": "60000"})
        self.addCleanup(lambda: process.poll() is None and process.kill())

        def waits_for_the_folder():
            try:
                return "Attesa: un altro aggiornamento è in corso nella cartella C:\\app\\" in \
                    self.box.log_lines("bruno")
            except (OSError, AssertionError):  # not there yet, or a line half written
                return False
        self.assertTrue(wait_for(waits_for_the_folder, 60, 0.05), "the run never waited")
        release()
        out, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 4, err)
        self.assertIn(DOWNLOADED % len(self.current), self.box.log_lines("bruno"))
        self.server.httpd.answers.clear()
        status, out, err = self.box.run(self.server.url, profile="bruno")
        self.assertEqual(status, 4, err)
        self.assertEqual(self.server.paths, [sandbox.PACKAGE_PATH + ".sig", sandbox.PACKAGE_PATH])
        self.assertEqual(self.server.package_answers()[0][0], 304)
        lines = self.box.log_lines("bruno")
        second = lines[len(lines) - lines[::-1].index("Scarica aggiornamenti"):]
        self.assertFalse([line for line in second if "ufficio" in line], second)

    def test_a_download_that_stops_growing_is_left_to_itself(self):
        process, release = self.start_waiting_run(stall_ms=1500)
        out, err = process.communicate(timeout=60)
        self.assertInstalledCurrent(process.returncode, err.decode())
        lines = self.box.log_lines()
        self.assertTrue([line for line in lines if line.startswith(STALLED)], lines)
        self.assertEqual(len(package_bodies(self.server)), 1)
        # The other workstation still holds the office: nothing is left there.
        self.assertFalse(self.box.exists(PACKAGE))


class OfficeRush(OfficeCase):
    """The morning rush with a key: many workstations (profiles) on one shared
    installation folder and one database folder start within a second; the
    package comes from a loopback server slowly enough that the downloads
    would overlap. Every run ends updated or not needed, and the server sent
    the package's body about once in all."""

    RUNS = 6 if WINE else 24
    PACKAGE_BYTES = 20 << 20
    RATE = 8 << 20  # bytes a second: the download takes a few seconds

    def test_the_office_downloads_the_package_once(self):
        self.fresh_box()
        self.current = make_package(dict(e2e_test.NEW, **{
            "STRUTOX.DAT": b"strutture nuove",
            "VUVidedi.exe": b"MZ" + random.Random(37).randbytes(self.PACKAGE_BYTES)}),
            zipfile.ZIP_STORED)
        self.server.package = self.current
        self.server.signature = sign(self.current)
        self.server.rate = self.RATE
        profiles = rush_profiles(self.box, self.RUNS)
        gate = os.path.join(self.box.root, "via")
        processes = [self.box.start(self.server.url, profile=profile, prepare=False, gate=gate)
                     for profile in profiles]
        open(gate, "w").close()
        results = finish_all(processes)
        for index, (status, out, err) in enumerate(results):
            self.assertIn(status, (0, 4), "run %d: %s%s" % (index, out[-300:], err))
            self.assertEqual(err, "", "run %d" % index)
        self.assertIn(0, [status for status, _, _ in results])
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"),
                         b"MZ" + random.Random(37).randbytes(self.PACKAGE_BYTES))

        # Bytes the server sent: the package's body about once; the
        # signatures and the not-modified answers a few KiB a run at most.
        package = sum(size for path, status, size in list(self.server.sent)
                      if path == sandbox.PACKAGE_PATH and status in (200, 206))
        small = sum(size for path, status, size in list(self.server.sent)
                    if path != sandbox.PACKAGE_PATH or status not in (200, 206))
        self.assertLessEqual(package, 1.05 * len(self.current))
        self.assertLessEqual(small, 4096 * self.RUNS)
        lines = []
        for profile in sorted(set(profiles)):
            lines += self.box.log_lines(profile)
        self.assertEqual(lines.count(LEFT), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
