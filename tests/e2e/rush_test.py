"""The morning rush, headless, on the built program: runs from many profiles
(many workstations) started within one second on one shared installation
folder and one database, a large executable, the writes into the folders
slowed as over a slow share. Every run ends with the folders current and
says what happened to them: updated, or not needed because another run had
just installed the same package; the package goes into the folders once."""

import os
import random
import threading
import unittest
import zipfile

import sandbox
from sandbox import Sandbox, UpdateServer, make_package
from shared_folders_test import SLOW_WRITE, leftovers

# Under Wine, processes started together under one prefix share one profile
# folder: there the runs are runs of one profile.
WINE = sandbox.RUNNER == "wine"
RUNS = 6 if WINE else 24
EXECUTABLE_BYTES = (8 if WINE else 24) << 20
# Writes into the shared folders at 50 ms a MiB.
SLOW_BPS = str(20 << 20)
NOT_NEEDED = "Aggiornamento non necessario;\nla versione in uso è già aggiornata"
FOLDER = "C:\\app\\"


def rush_profiles(box, runs):
    """The profiles of `runs` workstations, each with its cont.ini, the tool
    placed: one each on Linux, one for all under Wine."""
    profiles = ["anna"] * runs if WINE else ["p%02d" % n for n in range(runs)]
    if WINE:
        # A profile used before, as every workstation's is after its
        # first day: its first run adds the log folder to cont.ini, and
        # Windows's settings functions rewrite the file in place, which
        # runs of one profile reading it at that moment may see half
        # written. (Each workstation has a profile of its own.)
        folder = "C:\\Users\\anna\\QdLOG\\"
        box.ini["MAIN"] = {"PATHLOG": folder, "PATHLOGPERS": folder}
    for profile in sorted(set(profiles)):
        box.write_ini(profile)
    box.place_tool()
    return profiles


def finish_all(processes, timeout=600):
    """Waits for every one of `processes` (started with their output piped)
    at once: [(exit status, standard output, standard error)] in their order."""
    results = [None] * len(processes)

    def finish(index):
        out, err = processes[index].communicate(timeout=timeout)
        results[index] = (processes[index].returncode,
                          out.decode("utf-8", "replace"), err.decode("utf-8", "replace"))

    threads = [threading.Thread(target=finish, args=(n,)) for n in range(len(processes))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


class Rush(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.server = UpdateServer()
        self.new = {"VUVidedi.exe": b"MZ" + random.Random(25).randbytes(EXECUTABLE_BYTES),
                    "qdLuLir.exe": b"MZ nuovo qdLuLir " * 1000,
                    "RoDudaZu.exe": b"MZ nuovo RoDudaZu " * 1000,
                    "STRUTOX.DAT": b"strutture nuove " * 100}
        # Stored: the archive is made in a moment, the runs inflate nothing.
        self.server.package = make_package(self.new, zipfile.ZIP_STORED)

    def tearDown(self):
        self.server.close()
        self.box.close()

    def test_runs_started_together_all_end_with_the_folder_current(self):
        self.box.install(FOLDER)
        profiles = rush_profiles(self.box, RUNS)
        count = os.path.join(self.box.root, "scritti.txt")
        env = {}
        if SLOW_WRITE and not WINE:
            env = {"LD_PRELOAD": SLOW_WRITE, "QDLULIR_SLOW_WRITE_BPS": SLOW_BPS,
                   "QDLULIR_SLOW_WRITE_COUNT": count}

        # Every run waits at the gate until all are there: they begin within
        # a few milliseconds of each other, however long starting them took
        # (a second and more for 24 on a busy machine).
        gate = os.path.join(self.box.root, "via")
        processes = [self.box.start(self.server.url, profile=profile, env=env, prepare=False,
                                    gate=gate)
                     for profile in profiles]
        open(gate, "w").close()
        results = finish_all(processes)

        # Each run: updated, or not needed; no box, no error, no "not updated".
        statuses = []
        for index, (status, out, err) in enumerate(results):
            what = "run %d (%s): %s%s" % (index, profiles[index], out[-300:], err)
            self.assertIn(status, (0, 4), what)
            self.assertEqual(err, "", what)
            if status == 4:
                self.assertIn(NOT_NEEDED, out, what)
            statuses.append(status)
        self.assertIn(0, statuses)

        # The folder is whole and current, the database upgraded, nothing
        # temporary is left anywhere.
        for name, installed in (("VUVidedi.exe", "VUVidedi.exe"), ("RoDudaZu.exe", "RoDudaZu.exe"),
                                ("qdLuLir.exe", "_qdLuLir.exe")):
            self.assertEqual(self.box.read(FOLDER + installed), self.new[name], installed)
        self.assertEqual(self.box.read("C:\\dati\\STRUTOX.DAT"), self.new["STRUTOX.DAT"])
        self.assertEqual(self.box.database_schema()[1], ["PRODOTTO", "SIGLA"])
        self.assertEqual(leftovers(self.box.native(FOLDER)), [])
        self.assertEqual(leftovers(self.box.native("C:\\dati")), [])
        self.assertFalse(self.box.exists("C:\\dati\\qdLuLir-database-in-sospeso.txt"))
        for profile in sorted(set(profiles)):
            base = self.box.temp_base(profile)
            self.assertEqual([name for name in os.listdir(base) if not name.startswith("qdLuLir-")],
                             [], profile)

        # The package went into the folder once, and the database was
        # upgraded once: the logs of all the runs together say so.
        lines = []
        for profile in sorted(set(profiles)):
            lines += self.box.log_lines(profile)
        copies = [line for line in lines if line.startswith("Copia: ")]
        self.assertEqual(len(copies), 3, copies)
        self.assertEqual(lines.count("Appertura DB per aggiornamento"), 1)
        self.assertFalse([line for line in lines if line.startswith("Un altro aggiornamento")])
        if env:
            # The bytes written into the shared folders: the package's files,
            # the probe's copy of the old executable, and the records.
            with open(count) as counts:
                written = sum(int(line) for line in counts)
            expected = sum(len(data) for data in self.new.values()) + len(b"MZ vecchio VUVidedi")
            self.assertGreaterEqual(written, expected)
            self.assertLess(written, expected + 64 * 1024)


if __name__ == "__main__":
    unittest.main(verbosity=2)
