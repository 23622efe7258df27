"""Whole runs of the built program, headless, in a sandbox: the run log line
by line, the files, the database and the exit status."""

import contextlib
import hashlib
import os
import re
import random
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

import sandbox
from sandbox import Sandbox, UpdateServer, closed_port_url, make_package

NOT_AVAILABLE = ("Aggiornamento non disponibile;\n"
                 "impossibile accedere al sito oppure mancano i diritti di scrittura nelle cartelle temporanee")
# A package that arrived and was refused (its signature, its content).
PACKAGE_INVALID = "Aggiornamento non disponibile;\nil pacchetto scaricato non è valido"
DOWNLOAD_ERROR = "Errore durante il download. Verificare che il collegamento ad internet sia funzionante"
NEW = {"VUVidedi.exe": b"MZ nuovo VUVidedi " * 100, "qdLuLir.exe": b"MZ nuovo qdLuLir " * 100,
       "RoDudaZu.exe": b"MZ nuovo RoDudaZu " * 100}
REMEMBERED = "qdLuLir-pacchetto.txt"
# The installed files as last found equal to the package.
VERIFIED = "qdLuLir-installazioni.txt"
# The last verified package, kept for the next run's range update.
KEPT = "qdLuLir-pacchetto.zip"
STAMP = r"C:\\Users\\anna\\QDtemp\\\d{9,14}"


def database_lines(path_db="C:\\dati\\", second_run=False):
    lines = ["Appertura DB per aggiornamento",
             "Tipo Database: ACCESS2000",
             "Stringa connessione: Provider=Microsoft.Jet.OLEDB.4.0;Persist Security Info=False;"
             "Data Source=" + path_db + "vuvidedi.MDB",
             "Verifica DB Lirox ",
             "Create prod"]
    if second_run:
        lines += ["Drop prod", "Create prod"]
    return lines + ["OK Create prod"]


def copy_lines(folder, package=("VUVidedi.exe", "qdLuLir.exe", "RoDudaZu.exe")):
    lines = []
    if "VUVidedi.exe" in package:
        lines.append("Copia: {T}\\VUVidedi.exe  a " + folder + "VUVidedi.exe")
    if "qdLuLir.exe" in package:
        lines.append("Copia: {T}\\qdLuLir.exe a " + folder + "_qdLuLir.exe")
    if "RoDudaZu.exe" in package:
        lines.append("Copia: {T}\\RoDudaZu.exe  a " + folder + "RoDudaZu.exe")
    return lines


def hold_lock_here(box, windows_path):
    """Holds the lock file `windows_path` as another Linux run would (flock);
    returns what lets it go (once, however often it is called)."""
    import fcntl
    holder = os.open(box.native(windows_path), os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.flock(holder, fcntl.LOCK_EX)
    held = [holder]

    def release():
        while held:
            os.close(held.pop())  # the lock goes with the file
    return release


# Where the runs that tests hold at fixed points (QDLULIR_TEST_PAUSES) put
# their marks.
PAUSES = "C:\\pause"


def paused_at(test, box, process, point, seconds=60):
    """Waits until `process` stops at `point`, its mark in PAUSES; returns
    the mark's path, whose removal lets the run go on."""
    mark = box.native(PAUSES + "\\" + point)
    test.assertTrue(sandbox.wait_for(lambda: os.path.exists(mark) or process.poll() is not None,
                                     seconds, 0.02), "the run never paused at " + point)
    test.assertTrue(os.path.exists(mark), "the run ended before " + point)
    return mark


def waits_for_a_folder(box):
    """True once the run log says that the run waits for a folder."""
    try:
        return any(line.startswith("Attesa: ") for line in box.log_lines())
    except (OSError, AssertionError):  # not there yet, or a line half written
        return False


def change_an_unpacked_file_while_the_run_waits(test, box, server, hold_lock):
    """Another run holds C:\\app\\ (`hold_lock(lock file)` takes its lock as
    that run's platform does and returns the release): this run waits for it
    before it unpacks its package, and unpacks nothing meanwhile. Once the
    folder is let go the run unpacks the package, holding the folder, and
    waits there (QDLULIR_TEST_PAUSES) while the unpacked executable in its
    run folder is rewritten. What is installed is only ever what was
    unpacked: nothing is, and the run ends as for a package that failed its
    check."""
    box.install("C:\\app")
    before = box.read("C:\\app\\VUVidedi.exe")
    os.makedirs(box.native(PAUSES))

    def unpacked():
        return [os.path.join(root, "VUVidedi.exe") for root, _, names in os.walk(box.temp_base())
                if "VUVidedi.exe" in names]

    release = hold_lock("C:\\app\\qdLuLir.lock")
    try:
        process = box.start(server.url, env={"QDLULIR_LOCK_WAIT_MS": "60000",
                                             "QDLULIR_TEST_PAUSES": PAUSES})
        os.remove(paused_at(test, box, process, "prima-estrazione"))
        test.assertTrue(sandbox.wait_for(lambda: waits_for_a_folder(box), 60, 0.05),
                        "the run never waited")
        test.assertEqual(unpacked(), [])
    finally:
        release()
    mark = paused_at(test, box, process, "dopo-estrazione")
    changed = unpacked()
    test.assertEqual(len(changed), 1, changed)
    with open(changed[0], "r+b") as out:
        out.write(b"MZ falso")
    os.remove(mark)
    out, err = process.communicate(timeout=60)
    shutil.rmtree(box.native(PAUSES), ignore_errors=True)
    test.assertEqual(process.returncode, 6, err)
    test.assertIn(PACKAGE_INVALID, out.decode("utf-8", "replace"))
    lines = box.log_lines()
    changed = [line for line in lines if line.startswith("Pacchetto non valido: ")]
    test.assertEqual(len(changed), 1, lines)
    test.assertIn("\\VUVidedi.exe diverso da quello estratto dal pacchetto (", changed[0])
    test.assertEqual(box.read("C:\\app\\VUVidedi.exe"), before)
    test.assertNotIn("Copia eseguibili in corso", lines)


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.server = UpdateServer()

    def tearDown(self):
        self.server.close()
        self.box.close()

    @contextlib.contextmanager
    def holding_open(self, windows_path, how="maps"):
        """Another process holds the file meanwhile: "maps" it, as a running
        program (a Windows program under Wine) maps its executable, or only
        "reads" it. Gives the holder's process number."""
        script = {
            "maps": "import mmap, sys, time\n"
                    "f = open(sys.argv[1], 'rb')\n"
                    "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
                    "f.close()\n"
                    "print(flush=True)\n"
                    "time.sleep(60)\n",
            "reads": "import sys, time\n"
                     "f = open(sys.argv[1], 'rb')\n"
                     "print(flush=True)\n"
                     "time.sleep(60)\n",
        }[how]
        holder = subprocess.Popen([sys.executable, "-c", script, self.box.native(windows_path)],
                                  stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"\n")
            yield holder.pid
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()

    def assertLog(self, expected):
        """Compares the log with `expected`; "{T}" stands for the run folder."""
        lines = self.box.log_lines()
        run_folder = None
        for line in lines:
            match = re.match(r"Scarica a: (" + STAMP + r"(?:_\d+)?)\\VUVidedi\.zip$", line)
            if match:
                run_folder = match.group(1)
        expected = [line.replace("{T}", run_folder or "{T}") for line in expected]
        self.assertEqual(lines, expected)
        return run_folder

    def download_lines(self, url=None):
        return ["Scarica aggiornamenti", "Scarica da: " + (url or self.server.url),
                "Scarica a: {T}\\VUVidedi.zip"]

    def hold_lock(self, windows_path):
        """Another run's hold on a folder's lock file; returns its release."""
        return hold_lock_here(self.box, windows_path)

    def assertRunFolderGone(self):
        """The run folder is gone; beside it only the remembered package,
        its kept copy and the record of the installed files may stay."""
        base = self.box.temp_base()
        self.assertTrue(os.path.isdir(base))
        self.assertEqual([n for n in os.listdir(base) if n not in (REMEMBERED, KEPT, VERIFIED)], [])

    def assertUpdated(self, folder):
        for name in ("VUVidedi.exe", "RoDudaZu.exe"):
            self.assertEqual(self.box.read(folder + name), NEW[name], folder + name)
        self.assertEqual(self.box.read(folder + "_qdLuLir.exe"), NEW["qdLuLir.exe"])
        self.assertEqual(self.box.read(folder + "qdLuLir.exe"), b"MZ vecchio qdLuLir")
        self.assertFalse(self.box.exists(folder + "_VUVidedi.exe"))

    def assertUntouched(self, folder):
        self.assertEqual(self.box.read(folder + "VUVidedi.exe"), b"MZ vecchio VUVidedi")
        self.assertEqual(self.box.read(folder + "RoDudaZu.exe"), b"MZ vecchio RoDudaZu")
        self.assertFalse(self.box.exists(folder + "_qdLuLir.exe"))

    def test_success_beside_the_application(self):
        self.box.install("C:\\Programmi\\VUVidedi", with_tool=True)
        self.box.install("D:\\altro\\VUVidedi")  # not searched: the tool sits beside one
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertIn("Aggiornamento eseguito correttamente.\nOra sarà eseguita la nuova versione del programma.", out)
        folder = "C:\\Programmi\\VUVidedi\\"
        self.assertLog(["Start applicazione - file ini: C:\\Users\\anna\\cont.ini", "Verifica ambiente",
                        "Installazione trovata: " + folder]
                       + self.download_lines()
                       + ["Scarico riuscito ",
                          "Aggiornamento necessario: " + folder + "VUVidedi.exe diverso dal pacchetto",
                          "Fa aggiornamenti ", "Copia eseguibili in corso"]
                       + copy_lines(folder) + ["Copia dat in corso", "PathDB: C:\\dati\\"]
                       + database_lines()
                       + ["Premuto esci: True", "uscita qdlulir",
                          "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"])
        self.assertUpdated(folder)
        self.assertUntouched("D:\\altro\\VUVidedi\\")
        self.assertEqual(self.box.read("C:\\dati\\STRUTOX.DAT"), b"strutture nuove")
        self.assertEqual(self.box.read("C:\\dati\\tabelix.dat"), b"tabelle nuove")
        self.assertFalse(self.box.exists("C:\\dati\\altro.dat"))
        tables, index_columns, imm_columns = self.box.database_schema()
        self.assertIn("ARTICOLI_IMM", tables)
        self.assertEqual(index_columns, ["PRODOTTO", "SIGLA"])
        self.assertEqual([c[0] for c in imm_columns], ["SIGLA", "PRODOTTO", "TIPO", "LINGUA", "URL"])
        self.assertEqual([c[3] for c in imm_columns], [1, 2, 3, 4, 0])  # primary key order
        self.assertRunFolderGone()

    def test_success_by_drive_search_with_the_cdrom_excluded(self):
        self.box.install("C:\\Programmi\\VUVidedi")
        self.box.install("D:\\condiviso\\VUVidedi")
        self.box.install("E:\\VUVidedi")  # the CD-ROM drive
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertIn("Aggiornamento eseguito correttamente.\n", out + "\n")
        self.assertNotIn("Ora sarà", out)
        lines = self.box.log_lines()
        self.assertIn("Premuto esci: False", lines)
        copies = [line for line in lines if line.startswith("Copia: ")]
        self.assertEqual(len(copies), 6)
        self.assertTrue(copies[0].endswith(" a C:\\Programmi\\VUVidedi\\VUVidedi.exe"), copies[0])
        self.assertTrue(copies[3].endswith(" a D:\\condiviso\\VUVidedi\\VUVidedi.exe"), copies[3])
        self.assertUpdated("C:\\Programmi\\VUVidedi\\")
        self.assertUpdated("D:\\condiviso\\VUVidedi\\")
        self.assertUntouched("E:\\VUVidedi\\")

    @unittest.skipIf(sandbox.RUNNER == "wine", "mounts a Linux file system")
    def test_the_log_names_each_installation_found_and_each_place_passed_over(self):
        # For support: the CD-ROM drive and a separate read-only mount inside
        # drive C are passed over, each named with its cause; each
        # installation found is named too.
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("needs a mount namespace of its own (root)")
        self.box.install("C:\\app")
        self.box.install("D:\\altro\\VUVidedi")
        self.box.install("E:\\VUVidedi")  # the CD-ROM drive
        mounted = tempfile.mkdtemp(prefix="qdlulir-ro-")
        self.addCleanup(shutil.rmtree, mounted, True)
        with open(os.path.join(mounted, "VUVidedi.exe"), "wb") as exe:
            exe.write(b"MZ vecchio VUVidedi")
        os.makedirs(self.box.native("C:\\montata"))
        self.box.write_ini()
        program = self.box.place_tool()
        script = ("mount --make-rprivate / && mount --bind -o ro \"$2\" \"$1\" || exit 99\n"
                  "exec \"$3\" --headless")
        result = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh",
                                 self.box.native("C:\\montata"), mounted, program],
                                env=self.box.environment(self.server.url), capture_output=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr.decode() + result.stdout.decode())
        lines = self.box.log_lines()
        at = lines.index("Verifica ambiente") + 1
        self.assertEqual(lines[at:at + 4], [
            "Unità CD-ROM non esaminata: E:\\",
            "Installazione trovata: C:\\app\\",
            "Cartella non esaminata (collegamento o altro file system): C:\\montata\\",
            "Installazione trovata: D:\\altro\\VUVidedi\\"])
        self.assertEqual(lines[at + 4], "Scarica aggiornamenti")
        self.assertUpdated("C:\\app\\")
        self.assertUpdated("D:\\altro\\VUVidedi\\")
        self.assertUntouched("E:\\VUVidedi\\")
        with open(os.path.join(mounted, "VUVidedi.exe"), "rb") as exe:
            self.assertEqual(exe.read(), b"MZ vecchio VUVidedi")

    def test_executable_in_use_in_the_second_folder(self):
        self.box.install("C:\\uno\\VUVidedi")
        self.box.install("D:\\due\\VUVidedi")
        with self.holding_open("D:\\due\\VUVidedi\\VUVidedi.exe") as holder:
            status, out, err = self.box.run(self.server.url)
            holder_name = self._process_name(holder)
        self.assertEqual(status, 1, err)
        self.assertIn("Impossibile aggiornare;\n verificare che il programma sia chiuso da tutte le "
                      "postazioni che lo utilizzano\n quindi eseguire nuovamente l'aggiornamento ", err)
        self.assertIn("Aggiornamento non eseguito.", out)
        self.assertUntouched("C:\\uno\\VUVidedi\\")
        self.assertUntouched("D:\\due\\VUVidedi\\")
        self.assertFalse(self.box.exists("C:\\uno\\VUVidedi\\_VUVidedi.exe"))
        self.assertEqual(self.box.read("D:\\due\\VUVidedi\\_VUVidedi.exe"), b"MZ vecchio VUVidedi")
        # The log names the folder, the file and, where the system says, what
        # holds it.
        lines = self.box.log_lines()
        self.assertEqual(lines[-5:-4], ["Fa aggiornamenti "])
        in_use = "File in uso nella cartella D:\\due\\VUVidedi\\: VUVidedi.exe, in uso da "
        if sandbox.RUNNER == "wine":
            self.assertTrue(lines[-4].startswith(in_use), lines[-4])
        else:
            self.assertEqual(lines[-4], in_use + "%s (processo %d)" % (holder_name, holder))
        self.assertRunFolderGone()

    @staticmethod
    def _process_name(pid):
        """The name Linux gives process `pid`; None elsewhere (a release)."""
        if not isinstance(pid, int):
            return None
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().rstrip("\n")

    def status_program(self, body):
        """A file server's status program (smbstatus) that runs `body` (sh),
        in a folder of its own outside the sandbox, to be put first on PATH;
        gives that folder. $PIDS names a file where the body may list the
        processes it starts."""
        tools = tempfile.mkdtemp(prefix="qdlulir-smbstatus-")
        self.addCleanup(shutil.rmtree, tools, True)
        with open(os.path.join(tools, "smbstatus"), "w") as script:
            script.write("#!/bin/sh\nPIDS='%s'\n%s" % (os.path.join(tools, "pids"), body))
        os.chmod(os.path.join(tools, "smbstatus"), 0o755)
        return tools

    @staticmethod
    def listed_processes(tools):
        try:
            with open(os.path.join(tools, "pids")) as listed:
                return [int(line) for line in listed.read().split()]
        except FileNotFoundError:
            return []

    @staticmethod
    def process_runs(pid):
        """Whether process `pid` runs (a zombie nobody reaped has ended)."""
        try:
            with open("/proc/%d/stat" % pid) as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
        except (FileNotFoundError, ProcessLookupError):
            return False

    @classmethod
    def still_running(cls, pids):
        """Those of `pids` that still run once the kernel had time to end
        them. A run waits for the program it started, not for that program's
        children: a child it killed may not yet have had a processor to
        finish its exit when the run ends, on a busy machine. One it never
        killed runs on."""
        sandbox.wait_for(lambda: not any(cls.process_runs(pid) for pid in pids), 10)
        return [pid for pid in pids if cls.process_runs(pid)]

    @unittest.skipIf(sandbox.RUNNER == "wine", "the file server's status program is asked on Linux")
    def test_a_status_program_that_does_not_answer_counts_as_in_use(self):
        # smbstatus hangs, with a child of its own: past its deadline the run
        # ends "in use" and the log says the program gave no answer. It is
        # asked once, it and its child are ended, and the folders' locks go
        # with the run: the next run takes them and updates.
        self.box.install("C:\\app")
        tools = self.status_program('sleep 60 & echo $! >> "$PIDS"; echo $$ >> "$PIDS"; wait\n')
        process = self.box.start(self.server.url, env={
            "PATH": tools + os.pathsep + os.environ["PATH"], "QDLULIR_STATUS_DEADLINE_MS": "1000"})
        began = time.monotonic()
        out, err = (text.decode() for text in process.communicate(timeout=120))
        # Well before the child's 60 s: a child left running would keep the
        # run's output open until it ends.
        self.assertLess(time.monotonic() - began, 30)
        self.assertEqual(process.returncode, 1, err)
        self.assertIn("Aggiornamento non eseguito.", out)
        lines = self.box.log_lines()
        self.assertEqual(lines[-5:-3], [
            "Fa aggiornamenti ", "File in uso nella cartella C:\\app\\: VUVidedi.exe, " +
            os.path.join(tools, "smbstatus") + " non ha risposto in tempo"])
        started = self.listed_processes(tools)
        self.assertEqual(len(started), 2, started)
        self.assertEqual(self.still_running(started), [])
        self.assertUntouched("C:\\app\\")
        self.assertRunFolderGone()
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertUpdated("C:\\app\\")

    @unittest.skipIf(sandbox.RUNNER == "wine", "signals a native process")
    def test_sigterm_during_the_probe_ends_the_run_at_once(self):
        # The run waits for smbstatus (5 s at most): SIGTERM ends the wait,
        # the status program and the run within a second, nothing written.
        self.box.install("C:\\app")
        tools = self.status_program('echo $$ >> "$PIDS"; exec sleep 60\n')
        process = self.box.start(self.server.url,
                                 env={"PATH": tools + os.pathsep + os.environ["PATH"]})
        self.assertTrue(sandbox.wait_for(lambda: self.listed_processes(tools), 120, 0.01),
                        "the status program was never asked")
        sandbox.sigterm_ends_the_run_at_once(self, self.box, process, [
            "Fa aggiornamenti ", "Premuto esci: False",
            "Controllo dei file in uso interrotto: premuto esci"])
        self.assertEqual(self.still_running(self.listed_processes(tools)), [])
        self.assertUntouched("C:\\app\\")
        self.assertFalse(self.box.exists("C:\\app\\_VUVidedi.exe"))
        self.assertFalse(self.box.exists("C:\\dati\\STRUTOX.DAT"))
        self.assertRunFolderGone()

    @unittest.skipIf(sandbox.RUNNER == "wine", "signals a native process")
    def test_sigterm_during_the_pause_before_a_transfer_is_asked_again_ends_the_run_at_once(self):
        # Every answer breaks off halfway: the run pauses before each new
        # request, longer each time (2 s before the fourth). SIGTERM in that
        # pause ends the run within a second, nothing kept.
        self.box.install("C:\\app")
        self.server.mode = "cut"
        process = self.box.start(self.server.url)

        def pausing():
            try:
                return any("si riprende (richiesta 4 di " in line for line in self.box.log_lines())
            except (OSError, AssertionError):  # not there yet, or a line half written
                return False
        self.assertTrue(sandbox.wait_for(pausing, 120, 0.01), "the run never paused")
        lines = sandbox.sigterm_ends_the_run_at_once(
            self, self.box, process, ["Premuto esci: False", "Scarico interrotto: premuto esci"])
        self.assertIn("si riprende (richiesta 4 di ", lines[-5])
        self.assertEqual(len(self.server.package_answers()), 3)
        self.assertUntouched("C:\\app\\")
        self.assertRunFolderGone()

    @unittest.skipIf(sandbox.RUNNER == "wine", "the file server's status program is asked on Linux")
    def test_the_log_names_the_file_servers_client_that_holds_the_executable(self):
        # The file server lists the executable open for a client: the log
        # names the machine and the user, the machine's name escaped as
        # everything from outside is.
        self.box.install("C:\\app")
        share = os.path.realpath(self.box.native("C:\\"))
        tools = self.status_program(
            'case "$1" in\n'
            '-L) printf "Locked files:\\n4242  1000  DENY_WRITE  0x120089  RDONLY  NONE  %s  '
            'app/VUVidedi.exe  Sat Dec 12 10:00:00 2026\\n" "$SHARE" ;;\n'
            '-p) printf "PID  Username  Group  Machine\\n4242  anna  utenti  PC\\033[2J  SMB3_11\\n" ;;\n'
            'esac\n')
        process = self.box.start(self.server.url, env={
            "PATH": tools + os.pathsep + os.environ["PATH"], "SHARE": share})
        out, err = (text.decode() for text in process.communicate(timeout=120))
        self.assertEqual(process.returncode, 1, err)
        self.assertEqual(self.box.log_lines()[-4], "File in uso nella cartella C:\\app\\: VUVidedi.exe, "
                         "aperto dal file server per PC<1B>[2J, utente anna (processo 4242)")
        self.assertUntouched("C:\\app\\")

    @unittest.skipIf(sandbox.RUNNER == "wine", "on Windows a reader stops the replacement as well")
    def test_a_reader_of_the_executable_does_not_stop_the_update(self):
        # On Linux the new executable is renamed over the old one: a process
        # that only reads the old one keeps reading it, and no program runs it.
        self.box.install("C:\\uno\\VUVidedi")
        with self.holding_open("C:\\uno\\VUVidedi\\VUVidedi.exe", how="reads"):
            status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertUpdated("C:\\uno\\VUVidedi\\")
        self.assertFalse(self.box.exists("C:\\uno\\VUVidedi\\_VUVidedi.exe"))
        self.assertRunFolderGone()

    def test_package_variants_and_database_folder_spellings(self):
        cases = [
            ("without the tool, data in small letters, PathDb with its backslash", "C:\\dati\\",
             {"VUVidedi.exe": NEW["VUVidedi.exe"], "strutox.dat": b"s", "TABELIX.dat": b"t"},
             ("VUVidedi.exe",)),
            ("PathDb without its backslash", "C:\\dati",
             {"VUVidedi.exe": NEW["VUVidedi.exe"], "RoDudaZu.exe": NEW["RoDudaZu.exe"],
              "STRUTOX.DAT": b"s"}, ("VUVidedi.exe", "RoDudaZu.exe")),
            # What Windows itself writes: the settings file in Windows-1252.
            ("settings file in Windows-1252, accented PathDb", "C:\\Dati \u00e8\\",
             {"VUVidedi.exe": NEW["VUVidedi.exe"], "STRUTOX.DAT": b"s", "TABELIX.DAT": b"t"},
             ("VUVidedi.exe",)),
        ]
        for name, path_db, entries, executables in cases:
            with self.subTest(name):
                self.box.close()
                self.box = Sandbox()
                self.box.install("C:\\app")
                self.box.ini["LIROX"]["PATHDB"] = path_db
                if "Windows-1252" in name:
                    self.box.ini_encoding = "cp1252"
                self.server.package = make_package(entries)
                # The connection string joins PathDb and the name directly: without
                # the backslash the database is C:\dativuvidedi.MDB.
                if not path_db.endswith("\\"):
                    self.box.make_database(name="../dativuvidedi.MDB")
                elif path_db != "C:\\dati\\":
                    os.makedirs(self.box.native(path_db))
                    self.box.make_database(name="../%s/vuvidedi.MDB" % path_db[3:-1])
                status, out, err = self.box.run(self.server.url)
                self.assertEqual(status, 0, err)
                lines = self.box.log_lines()
                self.assertEqual([l for l in lines if l.startswith("Copia: ")],
                                 [l.replace("{T}", self._run_folder(lines))
                                  for l in copy_lines("C:\\app\\", executables)])
                self.assertIn("PathDB: " + path_db, lines)
                self.assertEqual(self.box.exists("C:\\app\\_qdLuLir.exe"), "qdLuLir.exe" in entries)
                data_folder = path_db if path_db.endswith("\\") else "C:\\dati\\"
                for data_name in [n for n in entries if n.upper() in ("STRUTOX.DAT", "TABELIX.DAT")]:
                    self.assertEqual(self.box.read(data_folder + data_name), entries[data_name])
                self.assertIn("OK Create prod", lines)

    def test_settings_file_in_utf16(self):
        # Notepad's "Unicode": UTF-16LE after its mark, as Windows' profile
        # functions read it. The run reads it and writes its keys into it in
        # UTF-16: the file keeps its mark and every key.
        self.box.install("C:\\app")
        path_db = "C:\\Dati \u00e8\\"
        self.box.ini["LIROX"]["PATHDB"] = path_db
        os.makedirs(self.box.native(path_db))
        self.box.make_database(name="../%s/vuvidedi.MDB" % path_db[3:-1])
        self.box.ini_encoding = "utf-16"  # the mark, then this machine's (little-endian) order
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertIn("PathDB: " + path_db, self.box.log_lines())
        self.assertUpdated("C:\\app\\")
        content = self.box.read("C:\\Users\\anna\\cont.ini")
        self.assertEqual(content[:2], b"\xff\xfe")
        sections, keys = {}, None
        for line in content[2:].decode("utf-16-le").split("\r\n"):  # fails on a broken file
            if line.startswith("["):
                keys = sections.setdefault(line[1:-1], {})
            elif "=" in line:
                key, value = line.split("=", 1)
                keys[key] = value
        log_folder = "C:\\Users\\anna\\QdLOG\\"
        self.assertEqual(sections, {
            "LIROX": {"PATHDB": path_db, "DB": "vuvidedi", "TIPODB": "ACCESS2000"},
            "MAIN": {"PATHLOG": log_folder, "PATHLOGPERS": log_folder}})

    @staticmethod
    def _nonempty(path):
        try:
            return os.path.getsize(path) > 0
        except OSError:  # not there, or renamed away meanwhile
            return False

    @staticmethod
    def _run_folder(lines):
        for line in lines:
            if line.startswith("Scarica a: "):
                return line[len("Scarica a: "):-len("\\VUVidedi.zip")]
        return "{T}"

    def test_update_not_available(self):
        # (name, url, server mode, download box shown, start of the line that gives the cause)
        closed = closed_port_url()
        cases = [("server unreachable", closed, "ok", True,
                  "Scarico non riuscito: Trasferimento non riuscito da " + closed + ": "),
                 ("404", None, "404", True, "Scarico non riuscito: il server ha risposto con lo stato 404"),
                 ("500", None, "500", True, "Scarico non riuscito: il server ha risposto con lo stato 500"),
                 ("redirect to a file", None, "redirect", True, "Scarico non riuscito: "),
                 ("not a ZIP", None, "notzip", False,
                  "Pacchetto non estratto: archivio non valido o danneggiato (C:\\Users\\anna\\QDtemp\\")]
        for name, url, mode, box_shown, cause in cases:
            with self.subTest(name):
                self.box.close()
                self.box = Sandbox()
                self.box.install("C:\\app")
                self.server.mode = "ok" if mode == "notzip" else mode
                self.server.location = "file:///etc/hostname"
                self.server.package = b"questo non e' un archivio" if mode == "notzip" else sandbox.default_package()
                status, out, err = self.box.run(url or self.server.url)
                self.assertEqual(status, 6 if mode == "notzip" else 5, err)
                self.assertIn(PACKAGE_INVALID if mode == "notzip" else NOT_AVAILABLE, out)
                self.assertEqual(DOWNLOAD_ERROR in err, box_shown, err)
                lines = self.box.without_search(self.box.log_lines())
                self.assertEqual(lines[:5], ["Start applicazione - file ini: C:\\Users\\anna\\cont.ini",
                                             "Verifica ambiente", "Scarica aggiornamenti",
                                             "Scarica da: " + (url or self.server.url),
                                             lines[4]])
                self.assertNotIn("Fa aggiornamenti ", lines)
                self.assertEqual("Scarico riuscito " in lines, not box_shown)
                # The cause follows the download lines, once.
                cause_line = lines[6] if "Scarico riuscito " in lines else lines[5]
                self.assertTrue(cause_line.startswith(cause), cause_line)
                self.assertGreater(len(cause_line), len("Scarico non riuscito: "), cause_line)
                self.assertEqual(len([l for l in lines if l.startswith(("Scarico non", "Pacchetto non"))]), 1)
                self.assertUntouched("C:\\app\\")
                self.assertRunFolderGone()

    def test_installation_not_found(self):
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 2, err)
        self.assertIn("no agg", err)
        self.assertEqual(self.box.log_lines(), [
            "Start applicazione - file ini: C:\\Users\\anna\\cont.ini", "Verifica ambiente",
            "Unità CD-ROM non esaminata: E:\\",
            "Nessuna installazione trovata; unità cercate: C:\\ D:\\",
            "Premuto esci: False", "uscita qdlulir",
            "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"])
        self.assertFalse(os.path.exists(self.box.temp_base()))
        self.assertEqual(self.server.requests, 0)

    def test_second_run_rebuilds_the_index(self):
        self.box.install("C:\\app")
        for run in (1, 2):
            status, out, err = self.box.run(self.server.url)
            self.assertEqual(status, 0, err)
            # The database step runs once per package: the next run gets a
            # new one.
            self.server.package = make_package(dict(NEW, **{"RoDudaZu.exe": b"MZ nuovissimo"}))
        lines = self.box.log_lines()
        second = lines[lines.index("Verifica ambiente", 2):]
        tail = second[second.index("Appertura DB per aggiornamento"):]
        self.assertEqual(tail, database_lines(second_run=True) + [
            "Premuto esci: False", "uscita qdlulir",
            "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"])
        tables, index_columns, _ = self.box.database_schema()
        self.assertEqual(index_columns, ["PRODOTTO", "SIGLA"])

    def test_a_failed_database_step_leaves_every_folder_as_it_was(self):
        for folder in ("C:\\uno", "C:\\due"):
            self.box.install(folder)
        with open(self.box.native("C:\\dati\\STRUTOX.DAT"), "wb") as out:
            out.write(b"strutture vecchie")
        path = self.box.make_database()
        db = sqlite3.connect(path)
        db.executescript("ALTER TABLE ARTICOLI_TEMP RENAME TO T;"
                         " CREATE VIEW ARTICOLI_TEMP AS SELECT * FROM T;")
        db.close()

        def tree():
            found = {}
            for top in ("C:\\uno", "C:\\due", "C:\\dati"):
                native = self.box.native(top)
                for name in sorted(os.listdir(native)):
                    if name != "vuvidedi.MDB":
                        with open(os.path.join(native, name), "rb") as source:
                            found[top + "\\" + name] = hashlib.sha256(source.read()).hexdigest()
            return found

        before = tree()
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 3, err)
        self.assertEqual(tree(), before)
        lines = self.box.log_lines()
        self.assertIn("Installazione annullata", lines)
        for name in ("C:\\uno\\VUVidedi.exe", "C:\\due\\RoDudaZu.exe", "C:\\dati\\STRUTOX.DAT"):
            self.assertIn("Ripristinato: " + name, lines)

        db = sqlite3.connect(path)
        db.executescript("DROP VIEW ARTICOLI_TEMP; ALTER TABLE T RENAME TO ARTICOLI_TEMP;")
        db.close()
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        for folder in ("C:\\uno\\", "C:\\due\\"):
            self.assertUpdated(folder)
        self.assertEqual(self.box.read("C:\\dati\\STRUTOX.DAT"), b"strutture nuove")
        self.assertEqual(self.box.database_schema()[1], ["PRODOTTO", "SIGLA"])

    def test_a_run_killed_mid_installation_is_undone_by_the_next_even_offline(self):
        for folder in ("C:\\uno", "C:\\due"):
            self.box.install(folder)
        self.box.make_database()
        os.makedirs(self.box.native(PAUSES))

        def tree():
            found = {}
            for top in ("C:\\uno", "C:\\due", "C:\\dati"):
                native = self.box.native(top)
                for name in sorted(os.listdir(native)):
                    if name != "vuvidedi.MDB" and name != "qdLuLir.lock" \
                            and not name.endswith(".qdlulir-nuovo"):
                        with open(os.path.join(native, name), "rb") as source:
                            found[top + "\\" + name] = hashlib.sha256(source.read()).hexdigest()
            return found

        before = tree()
        # Killed at a step in the second folder.
        stop = self.box.native(PAUSES + "\\ferma-al-passo-30")
        open(stop, "wb").close()
        process = self.box.start(self.server.url, env={"QDLULIR_TEST_PAUSES": PAUSES})
        for point in ("prima-estrazione", "dopo-estrazione"):
            os.remove(paused_at(self, self.box, process, point))
        paused_at(self, self.box, process, "passo-installazione")
        process.send_signal(signal.SIGKILL)
        process.communicate()
        os.remove(stop)
        self.assertNotEqual(tree(), before)  # half done
        # The next run cannot reach the server: it puts every file back first.
        status, out, err = self.box.run(closed_port_url())
        self.assertEqual(status, 5, err)
        lines = self.box.log_lines()
        self.assertTrue([line for line in lines
                         if line.startswith("Installazione interrotta trovata: C:\\dati\\")])
        self.assertIn("Ripristinato: C:\\uno\\VUVidedi.exe", lines)
        self.assertEqual(tree(), before)
        self.assertEqual(self.box.database_schema()[1], [])
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        for folder in ("C:\\uno\\", "C:\\due\\"):
            self.assertUpdated(folder)
        self.assertEqual(self.box.database_schema()[1], ["PRODOTTO", "SIGLA"])

    def test_hostile_package_writes_nothing_outside_the_run_folder(self):
        self.box.install("C:\\app")
        self.server.package = make_package({
            "../../../../evaso.txt": b"x", "..\\..\\evaso2.txt": b"x", "/tmp/evaso3.txt": b"x",
            "C:/evaso4.txt": b"x", "VUVidedi.exe": NEW["VUVidedi.exe"]})
        status, out, err = self.box.run(self.server.url)
        self.assertIn(status, (0, 6), err)
        for root, _, names in os.walk(self.box.root):
            for name in names:
                self.assertFalse(name.startswith("evaso"), os.path.join(root, name))
        self.assertFalse(os.path.exists("/tmp/evaso3.txt"))
        self.assertEqual(sorted(os.listdir(self.box.native("C:\\Users\\anna"))), ["QDtemp", "QdLOG", "cont.ini"])

    def test_damaged_entry_gets_zlibs_verdict_and_nothing_is_installed(self):
        # Large enough for the faster inflate to decode part of the entry
        # before the damage; zlib's verdict on the stream is the one logged.
        rows = random.Random(5)
        program = b"MZ" + b"".join(b"riga %d aggiornamento %d\n" % (rows.randrange(10 ** 6), i)
                                   for i in range(60000))
        good = make_package({"VUVidedi.exe": program, "RoDudaZu.exe": NEW["RoDudaZu.exe"]})
        name_length, extra_length = struct.unpack("<HH", good[26:30])
        start = 30 + name_length + extra_length
        compressed_size = struct.unpack("<I", good[18:22])[0]
        stream = good[start:start + compressed_size]
        # The first byte of the second half that zlib refuses once changed:
        # the stream before it is decoded once, and each try goes on from a
        # copy of that state.
        before = zlib.decompressobj(-15)
        before.decompress(stream[:compressed_size // 2])
        for at in range(compressed_size // 2, compressed_size):
            try:
                before.copy().decompress(bytes([stream[at] ^ 0x5A]) + stream[at + 1:])
            except zlib.error as error:
                verdict = "invalid compressed data (%s)" % str(error).split(": ", 1)[1]
                break
            before.decompress(stream[at:at + 1])
        damaged = bytearray(good)
        damaged[start + at] ^= 0x5A
        self.box.install("C:\\app")
        self.server.package = bytes(damaged)
        out, err, lines = self.stopped_run(6)
        self.assertIn(PACKAGE_INVALID, out)
        self.assertIn("Pacchetto non estratto: archivio non valido o danneggiato "
                      "(skipped VUVidedi.exe: %s)" % verdict, lines)
        self.assertUntouched("C:\\app\\")
        self.assertRunFolderGone()

    def stopped_run(self, expected_status):
        """Runs the tool on the sandbox; the exit status, its output and the
        log without the installation check's lines (checked)."""
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, expected_status, err)
        return out, err, self.box.without_search(self.box.log_lines())

    def test_an_unpacked_file_changed_while_the_run_waits_is_never_installed(self):
        change_an_unpacked_file_while_the_run_waits(self, self.box, self.server, self.hold_lock)
        self.assertRunFolderGone()
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 0, err)
        self.assertUpdated("C:\\app\\")

    def test_package_without_what_the_installation_needs(self):
        exe = NEW["VUVidedi.exe"]
        missing = "Pacchetto non valido: manca il file VUVidedi.exe nella cartella principale del pacchetto"
        cases = [("empty archive", {}, missing),
                 ("only a text file", {"leggimi.txt": b"note"}, missing),
                 ("VUVidedi.exe a folder entry", {"VUVidedi.exe/": b"", "leggimi.txt": b"note"}, missing),
                 ("two VUVidedi.exe", {"VUVidedi.exe": exe, "vecchie/VUVidedi.exe": b"MZ vecchio"},
                  'Pacchetto non valido: le voci "VUVidedi.exe" e "vecchie\\VUVidedi.exe" '
                  "finirebbero entrambe in VUVidedi.exe")]
        for name, entries, problem in cases:
            with self.subTest(name):
                self.box.close()
                self.box = Sandbox()
                self.box.install("C:\\app")
                self.server.package = make_package(entries)
                out, err, lines = self.stopped_run(6)
                self.assertIn(PACKAGE_INVALID, out)
                self.assertNotIn(DOWNLOAD_ERROR, err)
                self.assertLog(["Start applicazione - file ini: C:\\Users\\anna\\cont.ini", "Verifica ambiente"]
                               + self.box.search_lines("C:\\app\\")
                               + self.download_lines() + ["Scarico riuscito ", problem,
                                                          "Premuto esci: False", "uscita qdlulir",
                                                          "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"])
                self.assertUntouched("C:\\app\\")
                self.assertRunFolderGone()

    def test_settings_the_run_cannot_use_stop_it_before_any_copy(self):
        # (name, LIROX section or None for none at all, the setting and value named)
        good = {"PATHDB": "C:\\dati\\", "DB": "vuvidedi", "TIPODB": "ACCESS2000"}
        cases = [("PATHDB missing", {"DB": "vuvidedi", "TIPODB": "ACCESS2000"}, 'PATHDB=""'),
                 ("no LIROX section", None, 'PATHDB=""'),
                 ("relative PATHDB", dict(good, PATHDB="..\\..\\.."), 'PATHDB="..\\..\\.."'),
                 ("host PATHDB", dict(good, PATHDB="/dati/"), 'PATHDB="/dati/"'),
                 ("network PATHDB", dict(good, PATHDB="\\\\server\\dati\\"), 'PATHDB="\\\\server\\dati\\"'),
                 ("missing database folder", dict(good, PATHDB="C:\\manca\\"), 'PATHDB="C:\\manca\\"'),
                 ("TIPODB SQL", dict(good, TIPODB="SQL"), 'TIPODB="SQL"'),
                 ("missing database", dict(good, DB="altro"), 'DB="altro.MDB"')]
        for name, lirox, named in cases:
            with self.subTest(name):
                self.box.close()
                self.box = Sandbox()
                self.box.install("C:\\app")
                self.box.ini = {"LIROX": lirox} if lirox is not None else {"MAIN": {"X": "1"}}
                out, err, lines = self.stopped_run(3)
                message = "Impostazione " + named + " di C:\\Users\\anna\\cont.ini non utilizzabile: "
                self.assertIn(message, err)  # the box
                # The stage stops right after its first line, with the cause.
                self.assertEqual(lines[-5], "Fa aggiornamenti ")
                self.assertTrue(lines[-4].startswith("Errore: Errore 380 (qdLuLir): " + message), lines[-4])
                self.assertUntouched("C:\\app\\")
                self.assertFalse(self.box.exists("C:\\app\\_VUVidedi.exe"))
                for data in ("STRUTOX.DAT", "tabelix.dat"):
                    self.assertFalse(self.box.exists("C:\\" + data))
                    self.assertFalse(self.box.exists("C:\\dati\\" + data))
                self.assertFalse(os.path.exists("/STRUTOX.DAT"))
                self.assertRunFolderGone()

    def test_stalled_then_dribbling_server_is_given_up_after_the_low_speed_window(self):
        # The window shortened from its minute (the rule is the same): silent
        # for part of it, then 2 bytes a second, which keep the connection
        # alive but are too few.
        window = 4
        self.box.install("C:\\app")
        self.box.extra_environment["QDLULIR_LOW_SPEED_SECONDS"] = str(window)
        self.server.mode = "trickle"
        self.server.trickle_silence = 2
        started = time.monotonic()
        out, err, lines = self.stopped_run(5)
        elapsed = time.monotonic() - started
        self.assertGreater(elapsed, window)
        self.assertLess(elapsed, window + 15)
        self.assertIn(DOWNLOAD_ERROR, err)
        self.assertIn(NOT_AVAILABLE, out)
        self.assertEqual(lines[5], "Scarico non riuscito: Trasferimento non riuscito da " + self.server.url +
                         ": meno di 1024 byte al secondo per %d secondi" % window)
        self.assertUntouched("C:\\app\\")
        self.assertRunFolderGone()

    def test_a_server_just_above_the_low_speed_rule_is_given_up_by_the_average_rate(self):
        # 1.2 KiB a second keeps the low-speed rule (1 KiB a second) content
        # for ever; the average-rate rule ends the run, its two minutes
        # shortened to a few seconds (the rule is the same).
        after = 4
        self.box.install("C:\\app")
        self.box.extra_environment["QDLULIR_AVERAGE_RATE_SECONDS"] = str(after)
        self.server.package = make_package({"VUVidedi.exe": b"MZ" + os.urandom(64 << 10)},
                                           zipfile.ZIP_STORED)
        self.server.mode = "dribble"
        self.server.dribble_rate = 1229
        started = time.monotonic()
        out, err, lines = self.stopped_run(5)
        self.assertLess(time.monotonic() - started, after + 30)
        self.assertIn(DOWNLOAD_ERROR, err)
        self.assertIn(NOT_AVAILABLE, out)
        self.assertEqual(lines[5], "Scarico non riuscito: Trasferimento non riuscito da " + self.server.url +
                         ": meno di 8192 byte al secondo in media dal primo byte, dopo %d secondi" % after)
        # It was cut by the rule, not by the end of the package.
        (status, sent), = self.server.package_answers()
        self.assertLess(sent, len(self.server.package))
        self.assertUntouched("C:\\app\\")
        self.assertRunFolderGone()

    def test_package_size_cap(self):
        # The cap lowered to 1 MiB: an endless body stops there, an announced
        # 100 MB is refused before its body.
        cases = [("endless body", "endless", "il contenuto supera il limite di 1048576 byte"),
                 ("announced beyond the cap", "announce",
                  "il server annuncia 100000000 byte, oltre il limite di 1048576 byte")]
        for name, mode, reason in cases:
            with self.subTest(name):
                self.box.close()
                self.box = Sandbox()
                self.box.install("C:\\app")
                self.box.extra_environment["QDLULIR_MAX_PACKAGE_BYTES"] = "1048576"
                self.server.mode = mode
                out, err, lines = self.stopped_run(5)
                self.assertEqual(lines[5], "Scarico non riuscito: Trasferimento non riuscito da " +
                                 self.server.url + ": " + reason)
                self.assertUntouched("C:\\app\\")
                self.assertRunFolderGone()

    @unittest.skipIf(sandbox.RUNNER == "wine", "WinINet trusts only the system's certificate store, "
                     "where a test authority cannot be added without changing the Wine prefix's roots")
    def test_https_redirect_down_to_http_is_refused(self):
        self.box.install("C:\\app")
        cert, key = sandbox.make_certificate(self.box.root)
        secure = UpdateServer(tls=(cert, key))
        try:
            secure.mode = "redirect"
            secure.location = self.server.url
            self.box.extra_environment["QDLULIR_CA_FILE"] = cert
            status, out, err = self.box.run(secure.url)
            self.assertEqual(status, 5, err)
            lines = self.box.without_search(self.box.log_lines())
            self.assertTrue(lines[5].startswith("Scarico non riuscito: Trasferimento non riuscito da " +
                                                secure.url + ": "), lines[5])
            self.assertIn("https", lines[5][len("Scarico non riuscito: Trasferimento non riuscito da " +
                                                secure.url):])
            self.assertEqual(self.server.requests, 0)  # the plain-http package was never asked for
            self.assertUntouched("C:\\app\\")
            # The same server's package over https is taken.
            secure.mode = "ok"
            status, out, err = self.box.run(secure.url)
            self.assertEqual(status, 0, err)
        finally:
            secure.close()

    def test_forged_entry_name_is_logged_as_one_escaped_line(self):
        self.box.install("C:\\app")
        forged = ("x\r\n23:59:59:000 Copia: C:\\fake\\VUVidedi.exe  a C:\\app\\VUVidedi.exe\r\n"
                  "23:59:59:000 Fatto\x1b[2J")
        self.server.package = make_package({"VUVidedi.exe": NEW["VUVidedi.exe"], forged: b"x"})
        status, out, err = self.box.run(self.server.url)
        self.assertIn(status, (0, 6), err)
        with open(self.box.log_path(), "rb") as log:
            content = log.read()
        self.assertNotIn(b"\x1b", content)
        self.assertEqual(content.count(b"\r"), content.count(b"\r\n"))
        self.assertEqual(content.count(b"\n"), content.count(b"\r\n"))
        lines = self.box.log_lines()  # every line a time-stamped one
        # The name stays inside the one line that reports the refused package.
        forged_lines = [l for l in lines if "Copia: C:\\fake" in l or "Fatto" in l]
        self.assertEqual(len(forged_lines), 1, lines)
        self.assertTrue(forged_lines[0].startswith("Pacchetto non estratto: "), forged_lines[0])
        self.assertIn("x<0D><0A>23:59:59:000 Copia: C:\\fake\\VUVidedi.exe  a C:\\app\\VUVidedi.exe"
                      "<0D><0A>23:59:59:000 Fatto<1B>[2J", forged_lines[0])

    def test_a_name_no_code_page_holds_is_logged_in_the_escapes_of_the_log(self):
        # An entry name that holds U+2028 and, under the UTF-8 flag, the
        # bytes FF FE, which are no UTF-8 at all (and a control character,
        # which has the entry refused): the log writes them "<U+2028>" and
        # "<FF><FE>", on Linux and under Wine alike, though the Windows log
        # is in a code page that has neither.
        self.box.install("C:\\app")
        package = make_package({"VUVidedi.exe": NEW["VUVidedi.exe"],
                                "nota\u2028##\x01.txt": b"x"})
        self.assertEqual(package.count(b"##"), 2)
        self.server.package = package.replace(b"##", b"\xff\xfe")
        status, out, err = self.box.run(self.server.url)
        self.assertEqual(status, 6, err)
        with open(self.box.log_path(), "rb") as log:
            refused = [line for line in log.read().split(b"\r\n")
                       if b"Pacchetto non estratto: " in line]
        self.assertEqual(len(refused), 1, refused)
        self.assertIn(b"nota<U+2028><FF><FE><01>.txt", refused[0])
        self.assertNotIn(b"?", refused[0])

    @unittest.skipIf(sandbox.RUNNER == "wine", "kills a native process")
    def test_interrupted_copy_leaves_the_old_or_the_new_file_whole(self):
        big = os.urandom(1 << 20) * 160  # 160 MiB: long enough to be caught mid-copy
        small = b"MZ piccolo"
        # Killed while a large new executable is copied in: the old one stays
        # whole. A large installed executable is replaced without the lock
        # probe ever copying it (no "_VUVidedi.exe", not even for a moment).
        cases = [("installing a large new executable", small, big, True),
                 ("replacing a large installed executable", big, small, False)]
        for name, old, new, kill_mid_copy in cases:
            with self.subTest(name):
                self.box.close()
                self.box = Sandbox()
                folder = self.box.install("C:\\app")
                with open(os.path.join(folder, "VUVidedi.exe"), "wb") as exe:
                    exe.write(old)
                # Stored: deflating 160 MiB in the test would take longer than the run.
                self.server.package = make_package({"VUVidedi.exe": new}, zipfile.ZIP_STORED)
                process = self.box.start(self.server.url)
                deadline = time.time() + 120
                caught = False
                traces = set()
                while time.time() < deadline and process.poll() is None:
                    names = os.listdir(folder)
                    traces.update(n for n in names if n.startswith("_VUVidedi.exe"))
                    # The temporary copies: a name of the run's own, ending so.
                    partials = [os.path.join(folder, n) for n in names if n.endswith(".qdlulir-nuovo")]
                    if kill_mid_copy and any(self._nonempty(p) for p in partials):
                        process.send_signal(signal.SIGKILL)
                        caught = True
                        break
                    time.sleep(0.001)
                process.communicate()
                with open(os.path.join(folder, "VUVidedi.exe"), "rb") as exe:
                    content = exe.read()
                self.assertTrue(content == old or content == new, "half a file: %d bytes" % len(content))
                if caught:
                    self.assertEqual(content, old)
                if not kill_mid_copy:
                    self.assertEqual(process.returncode, 0)
                    self.assertEqual(content, new)
                self.assertEqual(traces, set())

if __name__ == "__main__":
    unittest.main(verbosity=2)
