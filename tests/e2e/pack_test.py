"""qdlulir-pack, the vendor's package tool, and the vendor's routine.

PackMake: a release folder becomes a package a workstation installs, with the
summary of what goes where; folders and packages a workstation would refuse
are refused, and nothing is written in place of the output.
PackCheck: `check` refuses every package a workstation's run refuses, with
the run's own reason, and a workstation run refuses the same package; it
announces a declared return exactly where a workstation installs an older
release for it.
VendorRoutine: the routine of the README, one command a step: the key pair,
the keyed build, `make --key` and `check --key`, the two files published
under /trvcont/ on the project's loopback server, a workstation run that
installs. The keyed build is the keyed test program (keyed-test/, built with
the key pair made when the build was configured): a second whole build would
take minutes.

    QDLULIR_BIN_DIR        qdlulir-pack, and the program built without a key
    QDLULIR_KEYED_BIN_DIR  the program built with the test key, test-key.pem
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request
import zipfile
import zlib

import sandbox
from sandbox import Sandbox, UpdateServer, make_package

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
KEYED_BIN_DIR = os.environ.get("QDLULIR_KEYED_BIN_DIR",
                               os.path.join(SOURCE_DIR, "build", "keyed-test"))
PACK = os.path.join(sandbox.BIN_DIR, "qdlulir-pack")
SIGN_PACKAGE = os.path.join(SOURCE_DIR, "scripts", "sign-package.sh")
TEST_SERVER = os.path.join(SOURCE_DIR, "tests", "support_lib", "http_server.py")
# A Windows executable whose version resource says 1.0.0.12.
VERSIONED_EXE = os.path.join(SOURCE_DIR, "tests", "data", "pe", "version64.exe")
INSTALL = "<cartella di installazione>\\"
NOT_EXTRACTED = "Pacchetto non estratto: archivio non valido o danneggiato"
NO_MAIN = "Pacchetto non valido: manca il file VUVidedi.exe nella cartella principale del pacchetto"


def pack(*arguments, env=None):
    done = subprocess.run([PACK] + list(arguments), capture_output=True, timeout=120,
                          stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})))
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def write_tree(folder, files):
    """Writes {relative path ("/" between folders): bytes} under `folder`."""
    for name, data in files.items():
        path = os.path.join(folder, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)


def read(path):
    with open(path, "rb") as data:
        return data.read()


def openssl(*arguments):
    return subprocess.run(["openssl"] + list(arguments), capture_output=True, timeout=60)


def make_key(folder, name):
    """A P-256 key pair: `name`.pem and `name`.pub.pem in `folder`."""
    private = os.path.join(folder, name + ".pem")
    subprocess.run(["bash", SIGN_PACKAGE, "key", private], check=True, capture_output=True,
                   timeout=60)
    return private, os.path.join(folder, name + ".pub.pem")


def summary_of(output):
    """The lines that say what goes where: everything after the package's name
    and its signature file."""
    return [line for line in output.splitlines()
            if not line.startswith(("Pacchetto: ", "Firma: "))]


RELEASE = {
    "VUVidedi.exe": b"MZ nuovo VUVidedi " * 1000,
    "qdLuLir.exe": b"MZ nuovo qdLuLir " * 100,
    "RoDudaZu.exe": b"MZ nuovo RoDudaZu " * 100,
    "STRUTOX.DAT": b"strutture nuove",
    "tabelix.dat": b"tabelle nuove",
    "leggimi.txt": b"note di rilascio",
    "documenti/manuale.txt": b"manuale",
    "vuoto.txt": b"",
}


class PackTestCase(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(PACK):
            self.skipTest("qdlulir-pack is not built: %s" % PACK)
        self.work = tempfile.mkdtemp(prefix="qdlulir-pack-test-")
        self.release = os.path.join(self.work, "release")
        self.output = os.path.join(self.work, "out", "VUVidedi.zip")
        os.makedirs(os.path.dirname(self.output))

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def make_release(self, files=None):
        write_tree(self.release, RELEASE if files is None else files)


class PackMake(PackTestCase):

    def test_a_release_folder_becomes_the_package_a_workstation_installs(self):
        files = dict(RELEASE, **{"VUVidedi.exe": read(VERSIONED_EXE)})
        self.make_release(files)
        # A time of its own, which the entry keeps (local time, 2 s steps).
        stamp = time.mktime((2024, 3, 5, 14, 30, 20, 0, 0, -1))
        os.utime(os.path.join(self.release, "STRUTOX.DAT"), (stamp, stamp))
        status, out, err = pack("make", self.release, self.output)
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(summary_of(out), [
            "VUVidedi.exe: versione 1.0.0.12",
            "Ogni cartella di installazione riceve:",
            "  VUVidedi.exe -> %sVUVidedi.exe (%d byte, CRC-32 %08x)"
            % (INSTALL, len(files["VUVidedi.exe"]), crc(files["VUVidedi.exe"])),
            "  qdLuLir.exe -> %s_qdLuLir.exe (1700 byte, CRC-32 %08x)"
            % (INSTALL, crc(files["qdLuLir.exe"])),
            "  RoDudaZu.exe -> %sRoDudaZu.exe (1800 byte, CRC-32 %08x)"
            % (INSTALL, crc(files["RoDudaZu.exe"])),
            "La cartella del database riceve:",
            "  STRUTOX.DAT -> <PATHDB>\\STRUTOX.DAT (15 byte, CRC-32 %08x)" % crc(b"strutture nuove"),
            "  tabelix.dat -> <PATHDB>\\tabelix.dat (13 byte, CRC-32 %08x)" % crc(b"tabelle nuove"),
            "Altre voci, estratte e lasciate nella cartella temporanea: leggimi.txt manuale.txt "
            "vuoto.txt",
            "Firma non verificata (senza --key)",
        ])
        self.assertIn("Pacchetto: %s (%d byte)" % (self.output, os.path.getsize(self.output)), out)

        with zipfile.ZipFile(self.output) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(sorted(archive.namelist()), sorted(files))
            for info in archive.infolist():
                self.assertEqual(archive.read(info), files[info.filename], info.filename)
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(info.flag_bits & 0x08, 0, "no data descriptor")
            self.assertEqual(archive.getinfo("STRUTOX.DAT").date_time, (2024, 3, 5, 14, 30, 20))
        self.assertLess(os.path.getsize(self.output), len(files["qdLuLir.exe"]) * 3)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.output))), ["VUVidedi.zip"])

        # check says the same of the package.
        status, checked, err = pack("check", self.output)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(summary_of(checked), summary_of(out))

    def test_names_outside_ascii_keep_their_letters(self):
        self.make_release({"VUVidedi.exe": b"MZ", "novità è.txt": b"testo"})
        status, out, err = pack("make", self.release, self.output)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("novità è.txt", out)
        with zipfile.ZipFile(self.output) as archive:
            self.assertEqual(archive.read("novità è.txt"), b"testo")

    def test_what_is_refused_leaves_no_package(self):
        def link(target, name):
            return lambda folder: os.symlink(target, os.path.join(folder, name))

        def into_folder(folder):
            return os.path.join(folder, "VUVidedi.zip")

        # name, release files, what else is done to the folder, extra
        # arguments, output (default: outside), what stderr says
        rows = [
            ("no VUVidedi.exe", {"STRUTOX.DAT": b"x"}, None, [], None,
             "manca VUVidedi.exe, come file ordinario, nella cartella " + "{release}"),
            ("VUVidedi.exe is a folder", {"VUVidedi.exe/dentro.exe": b"MZ"}, None, [], None,
             "manca VUVidedi.exe"),
            ("VUVidedi.exe is a link", {"vero.exe": b"MZ"}, link("vero.exe", "VUVidedi.exe"), [],
             None, "VUVidedi.exe non è un file ordinario"),
            ("a link elsewhere in the folder", {"VUVidedi.exe": b"MZ"},
             link("/etc/passwd", "passwd"), [], None, "passwd non è un file ordinario"),
            ("two files that land on one name", {"VUVidedi.exe": b"MZ", "vecchi/VUVIDEDI.EXE": b"MZ"},
             None, [], None,
             "una postazione lo rifiuterebbe: Pacchetto non valido: le voci \"VUVidedi.exe\" e "
             "\"vecchi\\VUVIDEDI.EXE\" finirebbero entrambe in VUVIDEDI.EXE"),
            ("a name a workstation cannot write", {"VUVidedi.exe": b"MZ", "con.txt": b"x"}, None,
             [], None, "una postazione lo rifiuterebbe: " + NOT_EXTRACTED),
            ("a return declared by a file", {"VUVidedi.exe": b"MZ", "qdlulir-ritorno.txt": b"x"},
             None, [], None, "il ritorno a una versione precedente si dichiara con --ritorno"),
            ("a return without a note", {"VUVidedi.exe": b"MZ"}, None, ["--ritorno", " "], None,
             "--ritorno vuole una nota"),
            ("the package inside the release", {"VUVidedi.exe": b"MZ"}, None, [], into_folder,
             "starebbe nella cartella della release"),
            ("a key that is not a private key", {"VUVidedi.exe": b"MZ"}, None,
             ["--key", VERSIONED_EXE], None, "non è una chiave privata ECDSA P-256"),
            ("a package over the cap", {"VUVidedi.exe": os.urandom(4096)}, None, [], None,
             "una postazione lo rifiuterebbe: Scarico non riuscito: il pacchetto ha "),
        ]
        for name, files, change, extra, output, expected in rows:
            with self.subTest(name):
                shutil.rmtree(self.release, ignore_errors=True)
                self.make_release(files)
                if change:
                    change(self.release)
                target = output(self.release) if output else self.output
                with open(target, "wb") as old:
                    old.write(b"pacchetto di prima")
                env = {"QDLULIR_MAX_PACKAGE_BYTES": "1000"} if "cap" in name else None
                status, out, err = pack("make", self.release, target, *extra, env=env)
                self.assertEqual(status, 1, out + err)
                self.assertIn(expected.format(release=self.release), err)
                self.assertEqual(read(target), b"pacchetto di prima")
                self.assertEqual([name for name in os.listdir(os.path.dirname(target))
                                  if name.startswith("VUVidedi.zip.")], [])
                os.remove(target)

    def test_a_file_the_archive_cannot_hold_is_refused_before_packing(self):
        # A sparse file past 4 GiB: refused as the folder is read, before any
        # of it is packed (the writer's own limit says "supera 4 GiB"),
        # status 1, nothing written.
        self.make_release({"VUVidedi.exe": b"MZ", "dati/enorme.bin": b""})
        with open(os.path.join(self.release, "dati", "enorme.bin"), "r+b") as huge:
            huge.truncate((4 << 30) + 1)
        status, out, err = pack("make", self.release, self.output)
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("qdlulir-pack: dati/enorme.bin ha 4294967297 byte: un pacchetto non "
                      "contiene file di oltre 4294967295 byte", err)
        self.assertEqual(os.listdir(os.path.dirname(self.output)), [])

    def test_a_declared_return_carries_its_note(self):
        self.make_release({"VUVidedi.exe": b"MZ 1.2.0.10"})
        note = "1.2.0.11 non parte sulle postazioni a 32 bit"
        status, out, err = pack("make", self.release, self.output, "--ritorno", note)
        self.assertEqual((status, err), (0, ""))
        with zipfile.ZipFile(self.output) as archive:
            self.assertEqual(archive.read("qdLuLir-ritorno.txt"), note.encode("utf-8"))
        expected = ("Ritorno dichiarato (qdLuLir-ritorno.txt): può riportare le installazioni a una "
                    "versione precedente. Nota: \"%s\"" % note)
        self.assertIn(expected, out.splitlines())
        status, checked, _ = pack("check", self.output)
        self.assertEqual(status, 0)
        self.assertIn(expected, checked.splitlines())

    def test_signatures_made_and_checked(self):
        self.make_release()
        private, public = make_key(self.work, "fornitore")
        other_private, other_public = make_key(self.work, "altro")
        status, out, err = pack("make", self.release, self.output, "--key", private)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Firma: %s.sig" % self.output, out.splitlines())
        self.assertIn("Firma verificata", out.splitlines())
        # What openssl dgst -sha256 -sign would have written: openssl takes it.
        verified = openssl("dgst", "-sha256", "-verify", public, "-signature",
                           self.output + ".sig", self.output)
        self.assertEqual(verified.returncode, 0, verified.stderr)

        status, out, err = pack("check", self.output, "--key", public)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Firma verificata", out.splitlines())
        signature = read(self.output + ".sig")
        rows = [
            ("another key", other_public, signature, "firma non corrispondente al pacchetto"),
            ("a private key given as the public one", private, signature,
             "chiave pubblica illeggibile"),
            ("no signature", public, None, "manca la firma %s.sig" % self.output),
            ("an HTML page as the signature", public, b"<html>non trovato</html>",
             "firma illeggibile (24 byte)"),
            ("a signature too large", public, b"0" * 2000,
             "file della firma troppo grande (oltre 1024 byte)"),
        ]
        for name, key, served, expected in rows:
            with self.subTest(name):
                if served is None:
                    os.remove(self.output + ".sig")
                else:
                    with open(self.output + ".sig", "wb") as out_file:
                        out_file.write(served)
                status, out, err = pack("check", self.output, "--key", key)
                self.assertEqual(status, 1, out)
                self.assertIn("una postazione lo rifiuterebbe: Pacchetto non verificato: " + expected,
                              err)

        # A package made again without a key loses the signature of the one before.
        with open(self.output + ".sig", "wb") as stale:
            stale.write(signature)
        status, out, err = pack("make", self.release, self.output)
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(self.output + ".sig"))
        self.assertIn("Rimossa la firma di un pacchetto precedente: %s.sig" % self.output, out)

    def test_usage(self):
        for arguments in ([], ["make", self.release], ["check"], ["check", "a", "b"],
                          ["make", "a", "b", "--chiave", "x"], ["check", "a", "--ritorno", "x"],
                          ["sign", "a"]):
            with self.subTest(arguments):
                status, out, err = pack(*arguments)
                self.assertEqual((status, out), (2, ""))
                self.assertIn("Uso: qdlulir-pack make CARTELLA", err)
        status, out, err = pack("--help")
        self.assertEqual((status, err), (0, ""))
        self.assertIn("qdlulir-pack check PACCHETTO.zip", out)


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def flipped(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x01]) + data[offset + 1:]


class PackCheck(PackTestCase):
    """Each package a workstation refuses: check refuses it with the run's
    reason, and a workstation's run refuses it too, with that reason in its
    log."""

    def refused_packages(self):
        good = make_package(RELEASE, zipfile.ZIP_STORED)
        data_at = good.index(RELEASE["VUVidedi.exe"])
        climbing = make_package({"VUVidedi.exe": b"MZ", "../../fuori/VUVidedi.exe": b"MZ fuori"})
        # name, package, environment, what the refusal says
        return [
            ("no VUVidedi.exe", make_package({"STRUTOX.DAT": b"x", "leggimi.txt": b"y"}), {},
             NO_MAIN),
            ("VUVidedi.exe in a folder only", make_package({"nuovo/VUVidedi.exe": b"MZ"}), {},
             NO_MAIN),
            ("two entries that land on one name",
             make_package({"VUVidedi.exe": b"MZ", "vecchi/vuvidedi.EXE": b"MZ vecchio"}), {},
             "Pacchetto non valido: le voci \"VUVidedi.exe\" e \"vecchi\\vuvidedi.EXE\" "
             "finirebbero entrambe in vuvidedi.EXE"),
            ("an entry climbing to the root",
             make_package({"VUVidedi.exe": b"MZ", "/etc/cron.d/fuori": b"x"}), {},
             NOT_EXTRACTED + " (skipped \\etc\\cron.d\\fuori: unsafe name (absolute path))"),
            ("an entry climbing out onto the main executable", climbing, {},
             "Pacchetto non valido: le voci \"VUVidedi.exe\" e \"..\\..\\fuori\\VUVidedi.exe\" "
             "finirebbero entrambe in VUVidedi.exe"),
            ("an HTML page", b"<html><body>Pagina non trovata</body></html>\n" * 20, {},
             NOT_EXTRACTED),
            ("a cut ZIP", good[: len(good) // 2], {}, NOT_EXTRACTED),
            ("a damaged entry", flipped(good, data_at + 100), {}, NOT_EXTRACTED),
            ("over the size cap", good, {"QDLULIR_MAX_PACKAGE_BYTES": "1000"},
             "byte, oltre il limite di 1000 byte"),
        ]

    def test_check_refuses_what_a_workstation_refuses(self):
        for name, package, env, expected in self.refused_packages():
            with self.subTest(name):
                path = os.path.join(self.work, "VUVidedi.zip")
                with open(path, "wb") as out:
                    out.write(package)
                status, out, err = pack("check", path, env=env)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn("qdlulir-pack: una postazione lo rifiuterebbe: ", err)
                self.assertIn(expected, err)

                box, server = Sandbox(), UpdateServer()
                try:
                    box.install("C:\\Programmi\\VUVidedi\\")
                    box.extra_environment.update(env)
                    server.package = package
                    status, _, _ = box.run(server.url)
                    # The size cap is kept by the transfer itself: not
                    # available (5); everything else is a refused package (6).
                    self.assertEqual(status, 5 if "QDLULIR_MAX_PACKAGE_BYTES" in env else 6)
                    self.assertIn(expected, "\n".join(box.log_lines()))
                    self.assertEqual(box.read("C:\\Programmi\\VUVidedi\\VUVidedi.exe"),
                                     b"MZ vecchio VUVidedi")
                finally:
                    server.close()
                    box.close()

    def test_check_and_a_workstation_agree_on_a_declared_return(self):
        # 1.2.0.11 installed, 1.2.0.10 offered: a workstation installs the
        # older release only where the package declares a return, which
        # check announces then and only then, with the note the log quotes.
        pe = os.path.join(SOURCE_DIR, "tests", "data", "pe")
        v10, v11 = (read(os.path.join(pe, "release-1.2.0.%d.exe" % n)) for n in (10, 11))
        announced = ("Ritorno dichiarato (qdLuLir-ritorno.txt): può riportare le installazioni a "
                     "una versione precedente. Nota: \"%s\"")
        # name, the other entries, the note quoted (None: no return declared)
        rows = [
            ("no return entry", {"leggimi.txt": b"note"}, None),
            ("a return entry at the root", {"qdLuLir-ritorno.txt": b"torna alla 1.2.0.10"},
             "torna alla 1.2.0.10"),
            ("the name in other letters", {"QDLULIR-RITORNO.TXT": b"indietro"}, "indietro"),
            ("a note of two lines", {"qdLuLir-ritorno.txt": b"riga uno\r\nriga due\n"},
             "riga uno  riga due"),
            ("a return entry in a folder", {"note/qdLuLir-ritorno.txt": b"torna"}, None),
            ("a return entry climbing out", {"../qdLuLir-ritorno.txt": b"torna"}, None),
        ]
        folder = "C:\\Programmi\\VUVidedi\\"
        for name, entries, note in rows:
            with self.subTest(name):
                package = make_package(dict({"VUVidedi.exe": v10}, **entries))
                path = os.path.join(self.work, "VUVidedi.zip")
                with open(path, "wb") as out:
                    out.write(package)
                status, out, err = pack("check", path)
                self.assertEqual((status, err), (0, ""))
                lines = summary_of(out)
                if note is None:
                    self.assertFalse([line for line in lines if "Ritorno" in line], out)
                    if "ritorno" in str(entries):
                        self.assertIn("qdLuLir-ritorno.txt",
                                      next(line for line in lines if line.startswith("Altre voci")))
                else:
                    self.assertIn(announced % note, lines)
                    self.assertFalse([line for line in lines if line.startswith("Altre voci")
                                      and "ritorno" in line.lower()], out)

                box, server = Sandbox(), UpdateServer()
                try:
                    with open(os.path.join(box.install(folder), "VUVidedi.exe"), "wb") as out:
                        out.write(v11)
                    server.package = package
                    status, _, _ = box.run(server.url)
                    log = box.log_lines()
                    if note is None:
                        # An older release is refused as a package.
                        self.assertEqual(status, 6)
                        self.assertIn("Installazione più recente del pacchetto, lasciata com'è: "
                                      "%s (installata 1.2.0.11, pacchetto 1.2.0.10)" % folder, log)
                        self.assertEqual(box.read(folder + "VUVidedi.exe"), v11)
                    else:
                        self.assertEqual(status, 0)
                        self.assertIn("Ritorno dichiarato dal pacchetto (qdLuLir-ritorno.txt): " +
                                      note, log)
                        self.assertEqual(box.read(folder + "VUVidedi.exe"), v10)
                finally:
                    server.close()
                    box.close()

    def test_a_missing_package(self):
        status, out, err = pack("check", os.path.join(self.work, "nessuno.zip"))
        self.assertEqual((status, out), (1, ""))
        self.assertIn("pacchetto non trovato", err)


class SignPackageScript(PackTestCase):
    """scripts/sign-package.sh sign: refuses what check refuses, signs the rest."""

    def test_sign_refuses_a_package_a_workstation_refuses(self):
        private, public = make_key(self.work, "fornitore")
        env = dict(os.environ, QDLULIR_PACK=PACK)
        good = os.path.join(self.work, "buono.zip")
        html = os.path.join(self.work, "pagina.zip")
        with open(good, "wb") as out:
            out.write(make_package(RELEASE))
        with open(html, "wb") as out:
            out.write(b"<html>errore</html>")
        done = subprocess.run(["bash", SIGN_PACKAGE, "sign", private, good], env=env,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(openssl("dgst", "-sha256", "-verify", public, "-signature", good + ".sig",
                                 good).returncode, 0)
        done = subprocess.run(["bash", SIGN_PACKAGE, "sign", private, html], env=env,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertIn(NOT_EXTRACTED, done.stderr.decode("utf-8"))
        self.assertFalse(os.path.exists(html + ".sig"))


class LoopbackServer:
    """tests/support_lib/http_server.py serving `root`; stops when closed."""

    def __init__(self, root):
        self.process = subprocess.Popen(["python3", TEST_SERVER, "--root", root],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        match = re.match(r"PORT (\d+)", line)
        if not match:
            self.close()
            raise RuntimeError("the test server did not start: %r" % line)
        self.base = "http://127.0.0.1:%s" % match.group(1)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class VendorRoutine(PackTestCase):

    def setUp(self):
        super().setUp()
        self.keyed = os.path.join(KEYED_BIN_DIR, "qdlulir")
        if not os.path.isfile(self.keyed):
            self.skipTest("the keyed test program is not built: %s" % KEYED_BIN_DIR)

    def test_the_vendors_routine_end_to_end(self):
        private = os.path.join(KEYED_BIN_DIR, "test-key.pem")
        public = os.path.join(KEYED_BIN_DIR, "test-key.pub.pem")
        # 1. The key pair; the build says it trusts the public half.
        fingerprint = subprocess.run(["bash", SIGN_PACKAGE, "fingerprint", public],
                                     capture_output=True, check=True, timeout=60).stdout.decode()
        version = subprocess.run([self.keyed, "--version"], capture_output=True, check=True,
                                 timeout=60).stdout.decode()
        self.assertRegex(fingerprint, r"^[0-9a-f]{64}\n$")
        self.assertIn("Impronta della chiave (SHA-256 della SubjectPublicKeyInfo DER): " +
                      fingerprint, version)
        self.assertIn("Pacchetti verificati", version)

        # 2. (the keyed build: keyed-test/) 3. Make and check the package.
        files = dict(RELEASE, **{"VUVidedi.exe": read(VERSIONED_EXE)})
        self.make_release(files)
        status, made, err = pack("make", self.release, self.output, "--key", private)
        self.assertEqual((status, err), (0, ""))
        status, checked, err = pack("check", self.output, "--key", public)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("VUVidedi.exe: versione 1.0.0.12", checked.splitlines())
        self.assertEqual(summary_of(checked), summary_of(made))

        # 4. Publish the two files under /trvcont/.
        served = os.path.join(self.work, "server")
        os.makedirs(os.path.join(served, "trvcont"))
        for name in ("VUVidedi.zip", "VUVidedi.zip.sig"):
            shutil.copy(os.path.join(os.path.dirname(self.output), name),
                        os.path.join(served, "trvcont", name))
        server = LoopbackServer(served)
        box = Sandbox(bin_dir=KEYED_BIN_DIR)
        try:
            url = server.base + "/trvcont/VUVidedi.zip"
            # 5. Check from a workstation: the signature answers, a run installs.
            with urllib.request.urlopen(urllib.request.Request(url + ".sig", method="HEAD"),
                                        timeout=30) as answer:
                self.assertEqual(answer.status, 200)
            folder = "C:\\Programmi\\VUVidedi\\"
            box.install(folder)
            status, out, err = box.run(url)
            self.assertEqual(status, 0, out + err)
            self.assertEqual(box.read(folder + "VUVidedi.exe"), files["VUVidedi.exe"])
            self.assertEqual(box.read(folder + "_qdLuLir.exe"), files["qdLuLir.exe"])
            self.assertEqual(box.read("C:\\dati\\tabelix.dat"), files["tabelix.dat"])
            self.assertIn("Firma verificata", box.log_lines())
        finally:
            box.close()
            server.close()


if __name__ == "__main__":
    unittest.main()
