"""Runs that share folders, headless, on the built program: several runs on
the same installation folders at once, runs killed at random moments, links
planted where the tool writes its temporary files, a full disk, and runs of
one profile started in the same second."""

import datetime
import fcntl
import hashlib
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

import sandbox
from e2e_test import KEPT, REMEMBERED, VERIFIED
from sandbox import Sandbox, UpdateServer, make_package

SLOW_WRITE = os.environ.get("QDLULIR_SLOW_WRITE", "")
BUSY = "un altro aggiornamento è in corso nella cartella "
INSTALLS = ("C:\\app\\", "D:\\app\\")


def executables(size):
    """The package's three executables, `size` bytes each, all different."""
    return {name: (b"MZ nuovo " + name.encode()) * (size // (9 + len(name)) + 1)
            for name in ("VUVidedi.exe", "qdLuLir.exe", "RoDudaZu.exe")}


def leftovers(native_folder):
    """What a run may write into a shared folder and must not leave there."""
    if not os.path.isdir(native_folder):
        return []
    return sorted(name for name in os.listdir(native_folder)
                  if name.endswith(".qdlulir-nuovo") or name in ("qdLuLir.lock", "_VUVidedi.exe"))


def _crc_table():
    table = []
    for index in range(256):
        c = index
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


def crc_twin(data):
    """Other bytes of the same length and CRC-32 as `data`: a few bytes
    changed, the last four chosen to bring the CRC-32 back."""
    assert len(data) > 16
    changed = data[:8] + bytes(b ^ 0x55 for b in data[8:12]) + data[12:-4]
    # Walked back from the register the CRC-32 must end with: the table row
    # each of the last four bytes must pick (the high byte of each row is
    # unique), then forward from the register after `changed`.
    by_high_byte = {row >> 24: index for index, row in enumerate(CRC_TABLE)}
    register = zlib.crc32(data) ^ 0xFFFFFFFF
    rows = []
    for _ in range(4):
        index = by_high_byte[register >> 24]
        rows.insert(0, index)
        register = ((register ^ CRC_TABLE[index]) << 8) & 0xFFFFFFFF
    register = zlib.crc32(changed) ^ 0xFFFFFFFF
    tail = bytearray()
    for index in rows:
        tail.append((register ^ index) & 0xFF)
        register = (register >> 8) ^ CRC_TABLE[index]
    twin = changed + bytes(tail)
    assert len(twin) == len(data) and twin != data and zlib.crc32(twin) == zlib.crc32(data)
    return twin


def run_stamps(seconds):
    """The run-folder names the tool gives in the next `seconds` seconds."""
    now = time.time()
    stamps = []
    for offset in range(-1, seconds):
        t = time.localtime(now + offset)
        stamps.append("%d%d%d%d%d%d" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec))
    return stamps


class SharedFolders(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.server = UpdateServer()
        self.new = executables(2000)
        self.server.package = make_package(dict(self.new, **{"STRUTOX.DAT": b"strutture nuove"}))

    def tearDown(self):
        self.server.close()
        self.box.close()

    def reinstall(self, folders=INSTALLS):
        for folder in folders:
            native = self.box.native(folder)
            shutil.rmtree(native, ignore_errors=True)
            self.box.install(folder)

    def assertInstalled(self, folders=INSTALLS):
        for folder in folders:
            for name in ("VUVidedi.exe", "RoDudaZu.exe"):
                self.assertEqual(self.box.read(folder + name), self.new[name], folder + name)
            self.assertEqual(self.box.read(folder + "_qdLuLir.exe"), self.new["qdLuLir.exe"])
            self.assertEqual(leftovers(self.box.native(folder)), [], folder)
        self.assertEqual(self.box.read("C:\\dati\\STRUTOX.DAT"), b"strutture nuove")
        self.assertEqual(leftovers(self.box.native("C:\\dati")), [])

    def assertNoRunFolders(self, profiles=("anna",)):
        """No run folder and no lock is left; the remembered package and the
        record of the installed files may stay."""
        for profile in profiles:
            base = self.box.temp_base(profile)
            left = os.listdir(base) if os.path.isdir(base) else []
            self.assertEqual([n for n in left if n not in (REMEMBERED, KEPT, VERIFIED)], [], profile)

    def assertOutcome(self, status, err, what):
        """Updated, or not needed (another run has just installed the same
        package): never an error, and never "not updated" for another run's
        sake."""
        self.assertIn(status, (0, 4), "%s: %s" % (what, err))
        self.assertNotIn(BUSY, err, what)

    def logged(self, prefix, profile=None):
        """True once the run log has a line that starts with `prefix`."""
        try:
            return any(line.startswith(prefix) for line in self.box.log_lines(profile))
        except (OSError, AssertionError):  # not there yet, or a line half written
            return False

    def hold_lock(self, windows_path):
        """Another run's lock on a folder, as the tool on Linux takes it;
        returns what releases it."""
        fd = os.open(self.box.native(windows_path), os.O_RDWR | os.O_CREAT, 0o666)
        fcntl.flock(fd, fcntl.LOCK_EX)
        return lambda: os.close(fd)

    def test_a_folder_another_run_holds(self):
        self.box.install("C:\\app")
        # Held for longer than the run waits: the run stops before the probe.
        release = self.hold_lock("C:\\app\\qdLuLir.lock")
        try:
            process = self.box.start(self.server.url, env={"QDLULIR_LOCK_WAIT_MS": "600"})
            out, err = (text.decode() for text in process.communicate(timeout=120))
        finally:
            release()
        self.assertEqual(process.returncode, 1, err)
        self.assertIn("Impossibile aggiornare;\n " + BUSY + "C:\\app\\\n eseguire nuovamente "
                      "l'aggiornamento al suo termine", err)
        self.assertIn("Aggiornamento non eseguito.", out)
        lines = self.box.log_lines()
        at = lines.index("Attesa: un altro aggiornamento è in corso nella cartella C:\\app\\")
        self.assertEqual(lines[at + 1], "Un altro aggiornamento è in corso nella cartella C:\\app\\")
        # The run waited before unpacking its package, and unpacked nothing.
        self.assertLess(lines.index("Scarico riuscito "), at)
        self.assertNotIn("Fa aggiornamenti ", lines)
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), b"MZ vecchio VUVidedi")
        self.assertFalse(self.box.exists("C:\\app\\_VUVidedi.exe"))
        self.assertNoRunFolders()

        # Released while the run waits: it goes on, however long the other
        # run took. The lock file the other run left is no obstacle, and the
        # run takes its own away.
        # Held until the animation shows the wait under the stage text.
        release = self.hold_lock("C:\\app\\qdLuLir.lock")
        process = self.box.start(self.server.url)
        streams = {"out": b"", "err": b""}

        def collect(name, pipe):
            for piece in iter(lambda: pipe.read1(4096), b""):
                streams[name] += piece

        readers = [threading.Thread(target=collect, args=("out", process.stdout)),
                   threading.Thread(target=collect, args=("err", process.stderr))]
        for reader in readers:
            reader.start()
        notice = b"\nIn attesa: un'altra postazione sta aggiornando la cartella C:\\app\\\n"
        shown = sandbox.wait_for(lambda: notice in streams["out"], 120, 0.05)
        release()
        process.wait(timeout=120)
        for reader in readers:
            reader.join()
        self.assertTrue(shown, streams["out"])
        self.assertEqual(process.returncode, 0, streams["err"])
        self.assertIn("Cartelle libere dopo ", "\n".join(self.box.log_lines()))
        self.assertInstalled(("C:\\app\\",))

    @unittest.skipIf(sandbox.RUNNER == "wine",
                     "Wine gives the runs of one prefix that live at once one profile")
    def test_a_twin_another_run_installed_is_not_taken_for_the_package(self):
        # Another workstation installed a twin of the package: every file of
        # the same name, size and CRC-32, other bytes. A run that waited for
        # another run and finds the folders' records of the twin compares
        # the SHA-256 of what it unpacked from its own package with them: it
        # installs its package, and says nothing of a package already there.
        honest = self.server.package
        twin_executable = crc_twin(self.new["VUVidedi.exe"])
        self.box.install("C:\\app")
        self.server.package = make_package(dict(self.new, **{"VUVidedi.exe": twin_executable,
                                                             "STRUTOX.DAT": b"strutture nuove"}))
        status, out, err = self.box.run(self.server.url, profile="bruno")
        self.assertEqual(status, 0, err)
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), twin_executable)

        self.server.package = honest
        release = self.hold_lock("C:\\app\\qdLuLir.lock")
        try:
            process = self.box.start(self.server.url)
            self.assertTrue(sandbox.wait_for(lambda: self.logged("Attesa: "), 120, 0.05))
        finally:
            release()
        out, err = (text.decode() for text in process.communicate(timeout=120))
        self.assertEqual(process.returncode, 0, err)
        lines = self.box.log_lines()
        self.assertIn("Cartelle libere dopo ", "\n".join(lines))
        self.assertFalse([line for line in lines if "hanno già il pacchetto" in line], lines)
        self.assertInstalled(("C:\\app\\",))

        # A third workstation's run, waiting as well, finds this package there.
        release = self.hold_lock("C:\\app\\qdLuLir.lock")
        try:
            process = self.box.start(self.server.url, profile="carla")
            self.assertTrue(sandbox.wait_for(lambda: self.logged("Attesa: ", "carla"), 120, 0.05))
        finally:
            release()
        out, err = (text.decode() for text in process.communicate(timeout=120))
        self.assertEqual(process.returncode, 4, err)
        self.assertTrue([line for line in self.box.log_lines("carla")
                         if line.startswith("Aggiornamento non necessario: le cartelle hanno già "
                                            "il pacchetto")])
        self.assertInstalled(("C:\\app\\",))

    @unittest.skipIf(sandbox.RUNNER == "wine", "signals a native process")
    def test_sigterm_ends_the_wait_for_the_profiles_run_folders(self):
        # Another run of this profile holds QDtemp (it is making its run
        # folder): SIGTERM ends the wait within a second, before any run
        # folder is made or anything asked of the server.
        self.box.install("C:\\app")
        os.makedirs(self.box.temp_base())
        release = self.hold_lock("C:\\Users\\anna\\QDtemp\\qdLuLir.lock")
        self.addCleanup(release)
        process = self.box.start(self.server.url, env={"QDLULIR_LOCK_WAIT_MS": "600000"})
        self.assertTrue(sandbox.wait_for(lambda: self.logged("Scarica aggiornamenti"), 120, 0.01))
        sandbox.sigterm_ends_the_run_at_once(self, self.box, process, [
            "Scarica aggiornamenti", "Premuto esci: False", "Scarico interrotto: premuto esci"])
        self.assertEqual(os.listdir(self.box.temp_base()), ["qdLuLir.lock"])
        self.assertEqual(self.server.requests, 0)

    @unittest.skipIf(sandbox.RUNNER == "wine", "signals a native process")
    def test_sigterm_ends_the_wait_for_a_folder(self):
        # Nothing is written while a run waits for a folder: SIGTERM (the
        # exit button) ends the wait at once, and the run with it.
        self.box.install("C:\\app")
        release = self.hold_lock("C:\\app\\qdLuLir.lock")
        self.addCleanup(release)
        process = self.box.start(self.server.url)
        self.assertTrue(sandbox.wait_for(lambda: self.logged("Attesa: "), 120, 0.05))
        signalled = time.monotonic()
        sent = datetime.datetime.now()
        process.send_signal(signal.SIGTERM)
        out, err = (text.decode() for text in process.communicate(timeout=120))
        # Well within the ten minutes the wait would last: within a second,
        # by the log's own clock.
        self.assertLess(time.monotonic() - signalled, 60)
        self.assertLess(self.box.seconds_to_last_line(sent), 1.0)
        self.assertEqual(process.returncode, 7, err)
        self.assertIn("Aggiornamento interrotto.", out)
        self.assertEqual(err, "")
        lines = self.box.log_lines()
        at = lines.index("Attesa interrotta: premuto esci")
        self.assertEqual(lines[at - 2:at], ["Attesa: un altro aggiornamento è in corso nella "
                                            "cartella C:\\app\\", "Premuto esci: False"])
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), b"MZ vecchio VUVidedi")
        self.assertFalse(self.box.exists("C:\\app\\_VUVidedi.exe"))
        self.assertNoRunFolders()

    @unittest.skipIf(sandbox.RUNNER == "wine", "plants POSIX symbolic links")
    def test_links_planted_at_every_temporary_name(self):
        self.reinstall()
        outside = tempfile.mkdtemp(prefix="qdlulir-fuori-")
        self.addCleanup(shutil.rmtree, outside, True)
        target = os.path.join(outside, "bersaglio")
        with open(target, "wb") as out:
            out.write(b"intatto")
        target_folder = os.path.join(outside, "cartella")
        os.mkdir(target_folder)

        planted = []
        for folder in INSTALLS:
            for name in ("_VUVidedi.exe", "qdLuLir.lock", "_qdLuLir.exe",
                         "VUVidedi.exe.qdlulir-nuovo", "_VUVidedi.exe.qdlulir-nuovo",
                         "RoDudaZu.exe.qdlulir-nuovo", "_qdLuLir.exe.qdlulir-nuovo"):
                planted.append((folder + name, target))
        for name in ("STRUTOX.DAT.qdlulir-nuovo", "qdLuLir.lock", "tabelix.dat"):
            planted.append(("C:\\dati\\" + name, target))
        planted.append(("C:\\Users\\anna\\QDtemp\\qdLuLir.lock", target))
        for stamp in run_stamps(8):
            planted.append(("C:\\Users\\anna\\QDtemp\\" + stamp, target_folder))
        os.makedirs(self.box.temp_base())
        for path, pointing_to in planted:
            os.symlink(pointing_to, self.box.native(path))
        self.server.package = make_package(dict(self.new, **{"STRUTOX.DAT": b"strutture nuove",
                                                             "tabelix.dat": b"tabelle nuove"}))

        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        with open(target, "rb") as kept:
            self.assertEqual(kept.read(), b"intatto")
        self.assertEqual(os.listdir(target_folder), [])
        self.assertEqual(sorted(os.listdir(outside)), ["bersaglio", "cartella"])
        self.assertInstalled()
        # The files the run replaced are files now, not the links.
        for path in ("C:\\app\\_qdLuLir.exe", "D:\\app\\VUVidedi.exe", "C:\\dati\\tabelix.dat"):
            self.assertFalse(os.path.islink(self.box.native(path)), path)
        self.assertEqual(self.box.read("C:\\dati\\tabelix.dat"), b"tabelle nuove")

    @unittest.skipIf(sandbox.RUNNER == "wine", "kills a native process")
    def test_runs_killed_at_random_moments_then_one_clean_run(self):
        self.reinstall()
        # Slowed down, so that kills land in the middle of the copies too.
        slow = {"LD_PRELOAD": SLOW_WRITE, "QDLULIR_SLOW_WRITE_BPS": "2000000"} if SLOW_WRITE else {}
        began = time.time()
        status, _, err = self.box.run(self.server.url)
        length = time.time() - began
        self.assertEqual(status, 0, err)
        self.reinstall()
        old = b"MZ vecchio VUVidedi"
        random.seed(17)
        for kill in range(40):
            process = self.box.start(self.server.url, env=slow, prepare=kill == 0)
            time.sleep(random.uniform(0, length * 1.2))
            process.send_signal(signal.SIGKILL)
            process.communicate()
            for folder in INSTALLS:
                self.assertIn(self.box.read(folder + "VUVidedi.exe"), (old, self.new["VUVidedi.exe"]),
                              "kill %d: %s" % (kill, folder))
        left = os.listdir(self.box.temp_base())
        # A new version, so that the clean run installs whatever the killed
        # ones got through.
        self.new = executables(2100)
        self.server.package = make_package(dict(self.new, **{"STRUTOX.DAT": b"strutture nuove"}))
        with open(self.box.log_path(), "ab") as log:
            log.write(b"00:00:00:000 --- dopo le interruzioni\r\n")

        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        lines = self.box.log_lines()
        lines = lines[lines.index("--- dopo le interruzioni") + 1:]
        targets = {line.split(" a ", 1)[1].rsplit("\\", 1)[0] for line in lines
                   if line.startswith("Copia: ")}
        self.assertEqual(targets, {"C:\\app", "D:\\app"}, left)
        self.assertInstalled()
        self.assertNoRunFolders()

    @unittest.skipIf(sandbox.RUNNER == "wine", "mounts a Linux tmpfs")
    def test_a_full_disk_stops_the_run_before_anything_is_replaced(self):
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("needs a mount namespace of its own (root)")
        # D: is a 4 MiB disk. A 3 MiB executable does not fit with its margin;
        # a 2.2 MiB one fits in one folder, but not in two on that disk (the
        # second folder's copies would run out of room after the first folder
        # was replaced); small ones fit in both.
        script = ("mount --make-rprivate / && mount -t tmpfs -o size=4m qdlulir \"$1\" && "
                  "cp -a \"$2\"/. \"$1\"/ || exit 99\n"
                  "\"$3\" --headless; status=$?\n"
                  "echo '--- D:'; (cd \"$1\" && find . -type f -exec md5sum {} +); exit $status")

        def package(exe_size):
            return dict(executables(2000), **{"VUVidedi.exe": os.urandom(exe_size)})

        cases = [("does not fit", package(3 << 20), ["app"], 3),
                 ("fits one folder of two", package(2300000), ["app", "app2"], 3),
                 ("fits", executables(2000), ["app"], 0),
                 ("fits both folders", executables(2000), ["app", "app2"], 0)]
        for name, entries, folders, expected in cases:
            with self.subTest(name):
                staging = tempfile.mkdtemp(prefix="qdlulir-d-")
                self.addCleanup(shutil.rmtree, staging, True)
                for folder in folders:
                    os.mkdir(os.path.join(staging, folder))
                    with open(os.path.join(staging, folder, "VUVidedi.exe"), "wb") as exe:
                        exe.write(b"MZ vecchio VUVidedi")
                self.server.package = make_package(entries)
                self.box.write_ini()
                program = self.box.place_tool()
                result = subprocess.run(
                    ["unshare", "-m", "sh", "-c", script, "sh", self.box.native("D:\\"), staging, program],
                    env=self.box.environment(self.server.url), capture_output=True, timeout=120)
                out, err = result.stdout.decode(), result.stderr.decode()
                self.assertEqual(result.returncode, expected, err + out)
                listing = {line.split("  ", 1)[1]: line.split("  ", 1)[0]
                           for line in out.split("--- D:\n", 1)[1].splitlines()}
                if expected == 3:
                    # The folder named is the one whose files no longer fit.
                    self.assertRegex(err, r"Spazio insufficiente nella cartella D:\\app2?\\: servono ")
                    self.assertRegex(self.box.log_lines()[-4],
                                     r"Errore: Errore 61 \(qdLuLir\): Spazio insufficiente nella "
                                     r"cartella D:\\app2?\\")
                    self.assertEqual(sorted(listing), ["./%s/VUVidedi.exe" % f for f in folders])
                    self.assertEqual(set(listing.values()),
                                     {hashlib.md5(b"MZ vecchio VUVidedi").hexdigest()})
                else:
                    self.assertEqual(sorted(listing),
                                     sorted("./%s/%s" % (f, name) for f in folders
                                            for name in ("RoDudaZu.exe", "VUVidedi.exe", "_qdLuLir.exe",
                                                         "qdLuLir-installato.txt")))
                self.assertNoRunFolders()

    def test_four_runs_from_one_profile_in_the_same_second(self):
        # A profile used before: its first run adds the log folder to
        # cont.ini. (The settings functions of Windows, and Wine's, rewrite
        # the file in place, so runs that both add a key at once may read it
        # half written; later runs change nothing there.)
        self.reinstall()
        status, _, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        os.remove(self.box.log_path())
        self.reinstall()
        # The installation folder is held until all four have made their run
        # folders, so that all four folders exist at once.
        release = self.hold_lock("C:\\app\\qdLuLir.lock")
        try:
            time.sleep(1.05 - time.time() % 1)  # just after a second begins
            processes = [self.box.start(self.server.url, prepare=False) for _ in range(4)]
            deadline = time.time() + 120
            while time.time() < deadline and len(self.download_lines()) < 4:
                time.sleep(0.05)
        finally:
            release()
        # A run that unpacks its package after another has installed the
        # same one finds nothing to do (status 4): the installation is
        # current by then. At least one run installs.
        statuses = []
        for process in processes:
            out, err = (text.decode("utf-8", "replace") for text in process.communicate(timeout=120))
            self.assertIn(process.returncode, (0, 4), err)
            statuses.append(process.returncode)
        self.assertIn(0, statuses)
        folders = self.download_lines()
        self.assertEqual(len(folders), 4)
        self.assertEqual(len(set(folders)), 4, folders)
        self.assertInstalled()
        self.assertNoRunFolders()

    def test_a_database_step_that_fails_on_one_workstation_leaves_nothing_half_done(self):
        # Workstation A copies every file and fails at the database step:
        # every file goes back, nothing is left pending. The database is put
        # right; workstation B installs the whole package.
        self.reinstall(("C:\\app\\",))
        broken = sqlite3.connect(self.box.native("C:\\dati\\vuvidedi.MDB"))
        broken.execute("DROP TABLE ARTICOLI_TEMP")
        broken.commit()
        broken.close()
        status, _, err = self.box.run(self.server.url)
        self.assertEqual(status, 3, err)
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), b"MZ vecchio VUVidedi")
        self.assertIn("Ripristinato: C:\\app\\VUVidedi.exe", self.box.log_lines())
        self.assertFalse(self.box.exists("C:\\dati\\qdLuLir-database-in-sospeso.txt"))
        self.box.make_database()

        status, _, err = self.box.run(self.server.url, profile="bruno")
        self.assertEqual(status, 0, err)
        lines = self.box.log_lines("bruno")
        self.assertTrue([line for line in lines if line.startswith("Copia: ")])
        self.assertIn("Appertura DB per aggiornamento", lines)
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), self.new["VUVidedi.exe"])
        self.assertEqual(self.box.database_schema()[1], ["PRODOTTO", "SIGLA"])
        self.assertFalse(self.box.exists("C:\\dati\\qdLuLir-database-in-sospeso.txt"))

        # Now nothing is left to do, for either workstation.
        for profile in ("bruno", "anna"):
            status, _, err = self.box.run(self.server.url, profile=profile)
            self.assertEqual(status, 4, profile + ": " + err)
        self.assertNotIn("qdLuLir-database-in-sospeso.txt", os.listdir(self.box.temp_base()))

    def download_lines(self):
        try:
            return [line for line in self.box.log_lines() if line.startswith("Scarica a: ")]
        except (OSError, AssertionError):  # not there yet, or a line half written
            return []

    @unittest.skipUnless(SLOW_WRITE, "needs the slow-write library (QDLULIR_SLOW_WRITE)")
    @unittest.skipIf(sandbox.RUNNER == "wine", "preloads a Linux library; and Wine gives "
                     "processes started at once under one prefix the same profile folder")
    def test_six_profiles_update_the_same_folders_at_once(self):
        self.new = executables(8 << 10)
        self.server.package = make_package(dict(self.new, **{"STRUTOX.DAT": b"strutture nuove"}))
        profiles = ["p%d" % n for n in range(6)]
        for profile in profiles:
            self.box.write_ini(profile)
        self.box.place_tool()
        slow = {"LD_PRELOAD": SLOW_WRITE, "QDLULIR_SLOW_WRITE_BPS": "524288"}
        random.seed(6)
        for round_number in range(20):
            self.reinstall()
            results = {}

            def run(profile, delay):
                time.sleep(delay)
                process = self.box.start(self.server.url, profile=profile, env=slow, prepare=False)
                out, err = process.communicate(timeout=300)
                results[profile] = (process.returncode, err.decode())

            threads = [threading.Thread(target=run, args=(p, random.uniform(0, 0.9)))
                       for p in profiles]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for profile in profiles:
                status, err = results[profile]
                self.assertOutcome(status, err, "round %d, %s" % (round_number, profile))
            self.assertInstalled()
            self.assertNoRunFolders(profiles)


if __name__ == "__main__":
    unittest.main(verbosity=2)
