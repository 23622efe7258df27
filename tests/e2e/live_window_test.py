"""Whole headless runs that take a while: the window's work goes on while
the package arrives slowly, the progress line on a terminal, and the exit
signal during the download and during the installation."""

import datetime
import os
import pty
import re
import select
import signal
import subprocess
import time
import unittest
import zipfile

from sandbox import Sandbox, UpdateServer, RUNNER, make_package, wait_for

INI = "C:\\Users\\anna\\cont.ini"
CLOSING = ["uscita qdlulir", "Stop applicazione ....- file ini: " + INI]


class LiveRuns(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.server = UpdateServer()
        self.folder = "C:\\Programmi\\VUVidedi\\"

    def tearDown(self):
        self.server.close()
        self.box.close()

    def log_lines(self):
        try:
            return self.box.log_lines()
        except (OSError, AssertionError):
            return []  # not there yet, or a line half written

    def run_folder_files(self):
        base = self.box.temp_base()
        found = []
        for root, _, names in os.walk(base):
            found += [os.path.join(root, name) for name in names]
        return found

    def big_package(self, megabytes):
        return make_package({"VUVidedi.exe": b"MZ" + os.urandom(megabytes << 20),
                             "STRUTOX.DAT": b"strutture nuove"}, zipfile.ZIP_STORED)

    def test_progress_line_on_a_terminal_and_none_in_a_file(self):
        self.server.package = self.big_package(3)
        self.server.rate = 2_000_000
        # Standard error on a pseudo-terminal: one line rewritten in place.
        self.box.install(self.folder, with_tool=True)
        master, slave = pty.openpty()
        self.box.write_ini()
        program = self.box.place_tool()
        command = ([program, "--headless"] if RUNNER != "wine"
                   else ["wine", program, "--headless"])
        process = subprocess.Popen(command, env=self.box.environment(self.server.url),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=slave)
        os.close(slave)
        terminal = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                piece = os.read(master, 4096)
            except OSError:  # the other end is closed
                break
            if not piece:
                break
            terminal += piece
        os.close(master)
        out, _ = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0, terminal)
        self.assertIn("Aggiornamento eseguito correttamente.", out.decode("utf-8"))
        text = terminal.decode("utf-8", "replace")
        renders = re.findall(r"\r(Scarico  [^\r\n]*)", text)
        self.assertGreaterEqual(len(renders), 4, text)
        # Bytes of the total, with a rate and the time left once known; the
        # line is rewritten, not repeated on new lines. A render before the
        # server's answer (on a busy machine) has no bytes and no total yet.
        answered = [line for line in renders if not re.match(r"Scarico  0 B\s*$", line)]
        self.assertTrue(all(" di 3,1 MB" in line or " di 3,2 MB" in line for line in answered),
                        renders)
        self.assertTrue(any(re.search(r"MB/s  mancano \d+:\d\d", line) for line in renders),
                        renders)
        self.assertEqual(text.count("\nScarico  "), 0, text)
        self.assertIn("Estrazione  ", text)

        # Standard error to a file: nothing but what it had before.
        self.box.close()
        self.box = Sandbox()
        self.box.install(self.folder, with_tool=True)
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertNotIn("Scarico  ", err)
        self.assertNotIn("\r", err)

    def test_exit_signal_during_the_download_stops_it(self):
        self.box.install(self.folder, with_tool=True)
        self.server.package = self.big_package(8)
        self.server.rate = 2_000_000
        process = self.box.start(self.server.url)
        partial = re.compile(r"VUVidedi\.zip\.part$")
        arrived = wait_for(lambda: any(partial.search(f) and os.path.getsize(f) > 0
                                       for f in self.run_folder_files()), 30)
        self.assertTrue(arrived, "the transfer never started")
        sent = datetime.datetime.now()
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 7, err)
        # The run is over within a second: its last log line, by the same clock.
        self.assertLess(self.box.seconds_to_last_line(sent), 1.0)
        self.assertEqual(self.run_folder_files(), [])
        self.assertEqual(os.listdir(self.box.temp_base()), [])
        lines = self.box.log_lines()
        self.assertEqual(lines[-4:],
                         ["Premuto esci: True", "Scarico interrotto: premuto esci"] + CLOSING)
        self.assertNotIn("Scarico riuscito ", lines)
        self.assertNotIn("Fa aggiornamenti ", lines)
        self.assertEqual(self.box.read(self.folder + "VUVidedi.exe"), b"MZ vecchio VUVidedi")

    def test_exit_signal_during_the_installation_waits_for_its_end(self):
        # A large executable into two folders: the installation takes a while.
        second = "D:\\condiviso\\VUVidedi\\"
        self.box.install(self.folder)
        self.box.install(second)
        new = b"MZ" + os.urandom(1 << 20) * 150
        self.server.package = make_package({"VUVidedi.exe": new}, zipfile.ZIP_STORED)
        process = self.box.start(self.server.url)
        # Signalled while the new executable is being copied in.
        # (The copy's temporary name: the file's, a part of the run's own, the suffix.)
        folder = self.box.native(self.folder)
        started = wait_for(lambda: any(n.startswith("VUVidedi.exe.") and n.endswith(".qdlulir-nuovo")
                                       for n in os.listdir(folder)), 60, step=0.002)
        self.assertTrue(started, "the copy was never seen")
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err)
        lines = self.box.log_lines()
        self.assertGreater(lines.index("Premuto esci: False"), lines.index("Fa aggiornamenti "))
        self.assertEqual(lines[-2:], CLOSING)
        self.assertIn("OK Create prod", lines)
        for folder in (self.folder, second):
            self.assertTrue(self.box.read(folder + "VUVidedi.exe") == new, folder)
        text = out.decode("utf-8")
        self.assertIn("La finestra si chiuderà al termine dell'aggiornamento.", text)
        self.assertIn("Aggiornamento eseguito correttamente.", text)
        base = self.box.temp_base()
        self.assertEqual([n for n in os.listdir(base) if os.path.isdir(os.path.join(base, n))], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
