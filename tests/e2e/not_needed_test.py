"""Whole runs against installations that already hold the package: the
server is asked whether the package changed (ETag / Last-Modified), a 304
with current installations ends "not needed" without the package's body, and
any difference or doubt falls back to the whole download and the comparison
after it. Exit status 4 for "not needed"."""

import os
import time
import unittest
import zlib

import e2e_test
import sandbox
from e2e_test import NEW, REMEMBERED, STAMP
from sandbox import UpdateServer, make_package

NOT_NEEDED = "Aggiornamento non necessario;\nla versione in uso è già aggiornata"
UNCHANGED = ("Pacchetto invariato sul server (304): confronto delle installazioni con "
             "l'elenco ricordato")
AFTER_304 = ("Aggiornamento non necessario: risposta 304, pacchetto non scaricato; %d file "
             "installati uguali all'elenco del pacchetto (dimensione e CRC-32); versione ")
AFTER_DOWNLOAD = ("Aggiornamento non necessario: confronto dopo il download; %d file installati "
                  "uguali byte per byte a quelli del pacchetto; versione ")
# Up to its first accented letter: under Wine the log is in the system's
# code page.
NO_VALIDATORS = "Il server non indica ETag n"
# A run after one that obtained a package asks for the package by ranges;
# this server ignores them and its answer is the whole download.
SENT_WHOLE = ("Scarico completo: il server ha inviato il pacchetto intero (200) a una richiesta "
              "per intervalli")
# Three executables in one folder and the two data files.
FILES_ONE_FOLDER = 5


class NotNeeded(unittest.TestCase):
    holding_open = e2e_test.EndToEnd.holding_open
    assertUpdated = e2e_test.EndToEnd.assertUpdated
    assertRunFolderGone = e2e_test.EndToEnd.assertRunFolderGone

    def setUp(self):
        self.box = e2e_test.Sandbox()
        self.server = UpdateServer()

    def tearDown(self):
        self.server.close()
        self.box.close()

    def run_once(self, expected_status):
        """One run; returns its log lines (those of this run only, but the
        installation check's, checked) and its standard output."""
        before = len(self.box.log_lines()) if os.path.exists(self.box.log_path()) else 0
        self.server.sent.clear()
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, expected_status, out + err)
        return self.box.without_search(self.box.log_lines()[before:]), out

    def came_whole(self, lines):
        """`lines` without the two that say the package came whole, which
        must be there."""
        at = lines.index(SENT_WHOLE)
        self.assertTrue(lines[at + 1].startswith("Byte scaricati: "), lines[at + 1])
        return lines[:at] + lines[at + 2:]

    def remembered_path(self):
        return os.path.join(self.box.temp_base(), REMEMBERED)

    def snapshot(self, folders):
        """Content and time of last change of every file in the folders."""
        files = {}
        for folder in folders:
            native = self.box.native(folder)
            for name in sorted(os.listdir(native)):
                path = os.path.join(native, name)
                with open(path, "rb") as data:
                    files[path] = (data.read(), os.stat(path).st_mtime_ns)
        return files

    def assertNotNeededBy304(self, lines, out, files=FILES_ONE_FOLDER):
        self.assertIn(NOT_NEEDED, out)
        self.assertTrue(lines[5].startswith("Richiesta condizionata: If-None-Match \""), lines[5])
        self.assertEqual(lines[6], UNCHANGED)
        self.assertTrue(lines[7].startswith(AFTER_304 % files), lines[7])
        self.assertNotIn("Scarico riuscito ", lines)
        self.assertNotIn("Fa aggiornamenti ", lines)
        # No body: the whole answer for the package is a status line and headers.
        answers = self.server.package_answers()
        self.assertEqual([status for status, _ in answers], [304])
        self.assertLess(answers[0][1], 1024)
        self.assertRunFolderGone()

    def test_installed_then_not_needed_then_installed_again_when_the_package_changes(self):
        folder = "C:\\app\\"
        self.box.install("C:\\app")
        lines, out = self.run_once(0)
        self.assertIn("Aggiornamento necessario: " + folder + "VUVidedi.exe diverso dal pacchetto",
                      lines)
        self.assertUpdated(folder)
        self.assertTrue(os.path.isfile(self.remembered_path()))
        self.assertGreater(self.server.package_answers()[0][1], len(self.server.package))

        installed = self.snapshot(["C:\\app", "C:\\dati"])
        time.sleep(0.05)
        lines, out = self.run_once(4)
        self.assertNotNeededBy304(lines, out)
        # The installation recorded what it wrote: nothing had to be read.
        self.assertTrue(lines[7].endswith("; %d riconosciuti da dimensione e data di modifica, come "
                                          "alla verifica precedente" % FILES_ONE_FOLDER), lines[7])
        self.assertEqual(self.snapshot(["C:\\app", "C:\\dati"]), installed, "nothing touched")
        self.assertEqual(lines[-3:], ["Premuto esci: False", "uscita qdlulir",
                                      "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"])

        newer = dict(NEW, **{"VUVidedi.exe": b"MZ ancora piu' nuovo " * 100})
        self.server.package = make_package(dict(newer, **{"STRUTOX.DAT": b"strutture nuove",
                                                          "tabelix.dat": b"tabelle nuove"}))
        lines, out = self.run_once(0)
        lines = self.came_whole(lines)
        self.assertTrue(lines[5].startswith("Richiesta condizionata: "), lines[5])
        self.assertEqual(lines[6], "Scarico riuscito ")
        self.assertEqual(lines[7], "Aggiornamento necessario: " + folder + "VUVidedi.exe diverso dal pacchetto")
        self.assertIn("Fa aggiornamenti ", lines)
        self.assertEqual(self.box.read(folder + "VUVidedi.exe"), newer["VUVidedi.exe"])
        self.assertEqual([status for status, _ in self.server.package_answers()], [200])

    def test_a_folder_left_newer_than_the_package_is_current_on_the_next_304(self):
        # C:\\app\\ holds a newer release than the package and is left as it
        # is; D:\\app\\ takes the package. The next run's 304 finds both as
        # they were left and downloads nothing. Once C:\\app\\'s executable
        # is written again, the 304 vouches for it no more: the package comes
        # whole and the guard looks at the folder again.
        releases = {}
        for version in ("1.2.0.10", "1.2.0.11"):
            with open(os.path.join(os.path.dirname(__file__), "..", "data", "pe",
                                   "release-%s.exe" % version), "rb") as f:
                releases[version] = f.read()
        self.box.install("C:\\app")
        self.box.install("D:\\app")
        newer = self.box.native("C:\\app\\VUVidedi.exe")
        with open(newer, "wb") as out:
            out.write(releases["1.2.0.11"])
        self.server.package = make_package({
            "VUVidedi.exe": releases["1.2.0.10"], "qdLuLir.exe": NEW["qdLuLir.exe"],
            "RoDudaZu.exe": NEW["RoDudaZu.exe"], "STRUTOX.DAT": b"strutture nuove",
            "tabelix.dat": b"tabelle nuove"})
        left = ("Installazione più recente del pacchetto, lasciata com'è: C:\\app\\ "
                "(installata 1.2.0.11, pacchetto 1.2.0.10)")
        lines, out = self.run_once(0)
        self.assertIn(left, lines)
        self.assertEqual(self.box.read("D:\\app\\VUVidedi.exe"), releases["1.2.0.10"])
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), releases["1.2.0.11"])
        self.assertEqual(self.box.read("C:\\app\\RoDudaZu.exe"), b"MZ vecchio RoDudaZu")

        time.sleep(0.05)
        lines, out = self.run_once(4)
        self.assertIn(NOT_NEEDED, out)
        self.assertEqual(lines[6:9], [
            UNCHANGED,
            "Installazione più recente del pacchetto, lasciata com'è: C:\\app\\ "
            "(come alla verifica precedente)",
            lines[8]])
        self.assertTrue(lines[8].startswith(AFTER_304 % FILES_ONE_FOLDER + "1.2.0.10"), lines[8])
        self.assertNotIn("Scarico riuscito ", lines)
        self.assertEqual([status for status, _ in self.server.package_answers()], [304])
        self.assertRunFolderGone()

        # The same release written again: another time of last write.
        with open(newer, "wb") as out:
            out.write(releases["1.2.0.11"])
        os.utime(newer, ns=(time.time_ns() - 3600 * 10**9,) * 2)
        lines, out = self.run_once(4)
        self.assertTrue(lines[7].startswith("Installazioni diverse dall'elenco ricordato: "
                                            "C:\\app\\VUVidedi.exe diverso ("), lines[7])
        self.assertIn(left, lines)
        self.assertTrue(lines[-4].startswith(AFTER_DOWNLOAD % FILES_ONE_FOLDER), lines[-4])
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), releases["1.2.0.11"])
        # ...and it is remembered as it is now.
        lines, out = self.run_once(4)
        self.assertEqual([status for status, _ in self.server.package_answers()], [304])

    def test_a_database_that_cannot_be_opened_stops_the_run_before_any_copy(self):
        self.box.install("C:\\app")
        database = self.box.native("C:\\dati\\vuvidedi.MDB")
        with open(database, "wb") as broken:
            broken.write(b"non un database " * 64)
        lines, out = self.run_once(3)
        self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), b"MZ vecchio VUVidedi")
        self.assertFalse(self.box.exists("C:\\app\\_qdLuLir.exe"))
        self.assertNotIn("Copia eseguibili in corso", lines)
        self.assertNotIn("Appertura DB per aggiornamento", lines)

        # Put right, the next run installs the package and upgrades the
        # database.
        self.box.make_database()
        lines, out = self.run_once(0)
        self.assertUpdated("C:\\app\\")
        self.assertEqual(lines[-4], "OK Create prod")
        tables, index_columns, _ = self.box.database_schema()
        self.assertIn("ARTICOLI_IMM", tables)
        self.assertEqual(index_columns, ["PRODOTTO", "SIGLA"])

        # Done: the next run changes nothing and fetches no body.
        lines, out = self.run_once(4)
        self.assertNotNeededBy304(lines, out)

    def test_one_folder_with_an_older_file_updates_only_that_file(self):
        self.box.install("C:\\uno\\VUVidedi")
        self.box.install("D:\\due\\VUVidedi")
        self.run_once(0)
        with open(self.box.native("D:\\due\\VUVidedi\\RoDudaZu.exe"), "wb") as old:
            old.write(b"MZ vecchio RoDudaZu")
        lines, out = self.run_once(0)
        self.assertEqual(lines[6], UNCHANGED)
        self.assertTrue(lines[7].startswith(
            "Installazioni diverse dall'elenco ricordato: D:\\due\\VUVidedi\\RoDudaZu.exe diverso ("),
            lines[7])
        self.assertEqual(lines[8], "Scarico riuscito ")
        self.assertEqual(lines[9], "Aggiornamento necessario: D:\\due\\VUVidedi\\RoDudaZu.exe "
                                   "diverso dal pacchetto")
        # The record each folder holds of what the last run installed there
        # tells the files still in place from the one that is not.
        copies = [line for line in lines if line.startswith("Copia: ")]
        self.assertEqual(len(copies), 1, copies)
        self.assertTrue(copies[0].endswith("RoDudaZu.exe  a D:\\due\\VUVidedi\\RoDudaZu.exe"), copies)
        self.assertIn("Cartella già aggiornata: C:\\uno\\VUVidedi\\", lines)
        self.assertEqual([status for status, _ in self.server.package_answers()], [304, 200])
        self.assertUpdated("C:\\uno\\VUVidedi\\")
        self.assertUpdated("D:\\due\\VUVidedi\\")

    def test_application_held_open_does_not_stop_a_run_that_changes_nothing(self):
        self.box.install("C:\\app")
        self.run_once(0)
        for path in ("304", "comparison after the download"):
            with self.subTest(path):
                if path != "304":
                    os.remove(self.remembered_path())
                with self.holding_open("C:\\app\\VUVidedi.exe"):
                    lines, out = self.run_once(4)
                self.assertIn(NOT_NEEDED, out)
                self.assertNotIn("Fa aggiornamenti ", lines)
                self.assertFalse(self.box.exists("C:\\app\\_VUVidedi.exe"))
                self.assertRunFolderGone()

    def test_server_without_validators_still_gets_not_needed_after_the_download(self):
        self.server.validators = ()
        self.box.install("C:\\app")
        lines, out = self.run_once(0)
        self.assertTrue(any(line.startswith(NO_VALIDATORS) for line in lines), lines)
        self.assertFalse(os.path.exists(self.remembered_path()))
        lines, out = self.run_once(4)
        lines = self.came_whole(lines)
        self.assertIn(NOT_NEEDED, out)
        self.assertNotIn("Richiesta condizionata", " ".join(lines))
        self.assertEqual(lines[5], "Scarico riuscito ")
        self.assertTrue(lines[6].startswith(NO_VALIDATORS), lines[6])
        self.assertTrue(lines[7].startswith(AFTER_DOWNLOAD % FILES_ONE_FOLDER), lines[7])
        self.assertEqual([status for status, _ in self.server.package_answers()], [200])
        self.assertRunFolderGone()

    def test_bad_remembered_file_leads_to_the_download_and_the_right_outcome(self):
        self.box.install("C:\\app")
        self.run_once(0)
        with open(self.remembered_path(), "rb") as good:
            remembered = good.read()
        # A list that names the same files with another CRC: a forged or
        # stale list, sealed like a good one.
        lines = remembered[:remembered.rindex(b"crc=")].split(b"\r\n")
        for i, line in enumerate(lines):
            if line.startswith(b"file="):
                size, crc, name = line.split(b" ", 2)
                lines[i] = b" ".join([size, b"%08x" % (int(crc, 16) ^ 1), name])
        other_crc = b"\r\n".join(lines)
        other_crc += b"crc=%08x\r\n" % (zlib.crc32(other_crc) & 0xFFFFFFFF)
        cases = [
            ("cut short", remembered[:40], "Pacchetto ricordato ignorato: "),
            ("one byte changed", remembered.replace(b"file=", b"fila=", 1),
             "Pacchetto ricordato ignorato: "),
            ("a list of files that differ from the installations", other_crc,
             "Installazioni diverse dall'elenco ricordato: "),
        ]
        for name, content, line in cases:
            with self.subTest(name):
                with open(self.remembered_path(), "wb") as out:
                    out.write(content)
                lines, out = self.run_once(4)
                self.assertTrue(any(l.startswith(line) for l in lines), lines)
                self.assertIn("Scarico riuscito ", lines)
                self.assertTrue(lines[-4].startswith(AFTER_DOWNLOAD % FILES_ONE_FOLDER), lines[-4])
                self.assertIn(self.server.package_answers()[-1][0], (200,))
                # The download put a good list back.
                with open(self.remembered_path(), "rb") as now:
                    self.assertEqual(now.read(), remembered)


if __name__ == "__main__":
    unittest.main(verbosity=2)
