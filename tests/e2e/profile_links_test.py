"""Whole runs against what another process of the user can plant in the
profile: a symbolic or hard link, or a named pipe, at each name the run
reads or writes there (the records, the kept package, the database mark,
a partial transfer and its record, the day's log). The run never writes
through them nor waits on them: what it finds is set aside and the run ends
as it would without it, the link's target left byte for byte. And a partial
transfer whose end is damaged (zeros, as a power cut leaves them) costs one
whole download in the same run, never a refused package."""

import os
import shutil
import tempfile
import unittest
import urllib.request
import zipfile
import zlib

import e2e_test
import sandbox
import signed_test
from e2e_test import KEPT, NEW, REMEMBERED, VERIFIED
from sandbox import PACKAGE_PATH, LoopbackServer, UpdateServer, make_package

MARK = "qdLuLir-database-in-sospeso.txt"
# A run that ended long ago, under the name a run folder has.
LEFT_BY = "20200101000000"
PART = LEFT_BY + ".VUVidedi.zip.part"
PART_RECORD = LEFT_BY + ".qdLuLir-parziale.txt"
SET_ASIDE = "File messo da parte, non è un file ordinario: "
TARGET_BYTES = b"un file di un altro, da non toccare\r\n" * 3


def partial_record(url, etag, last_modified, length):
    """The record a run keeps beside its partial transfer."""
    text = "".join(line + "\r\n" for line in (
        "qdLuLir scarico parziale 1", "url=" + url, "if-range=" + etag, "etag=" + etag,
        "last-modified=" + last_modified, "lunghezza=%d" % length))
    return (text + "crc=%08x\r\n" % zlib.crc32(text.encode())).encode()


@unittest.skipIf(sandbox.RUNNER == "wine", "plants POSIX links and pipes")
class PlantedInTheProfile(unittest.TestCase):
    # The kinds of link planted.
    KINDS = ("symbolic", "hard")

    def setUp(self):
        self.outside = tempfile.mkdtemp(prefix="qdlulir-outside-")
        self.addCleanup(shutil.rmtree, self.outside, True)

    def fresh(self):
        box = e2e_test.Sandbox()
        self.addCleanup(box.close)
        box.install("C:\\app")
        os.makedirs(box.temp_base(), exist_ok=True)
        os.makedirs(os.path.dirname(box.log_path()), exist_ok=True)
        return box

    def target(self, name="bersaglio"):
        path = os.path.join(self.outside, name)
        with open(path, "wb") as out:
            out.write(TARGET_BYTES)
        return path

    @staticmethod
    def plant_names(box):
        """Every name the run reads or writes in the profile, as the log
        names it."""
        base = box.profile_folder() + "\\QDtemp\\"
        log = box.profile_folder() + "\\QdLOG\\" + os.path.basename(box.log_path())
        return {"remembered package": base + REMEMBERED, "installed files": base + VERIFIED,
                "kept package": base + KEPT, "database mark": base + MARK,
                "partial transfer": base + PART, "partial record": base + PART_RECORD,
                "day's log": log}

    def assertUpdatedAsWithout(self, box, status, out, err):
        self.assertEqual(status, 0, out + err)
        for name, data in NEW.items():
            installed = "_qdLuLir.exe" if name == "qdLuLir.exe" else name
            self.assertEqual(box.read("C:\\app\\" + installed), data, name)

    def test_links_at_every_name_are_set_aside_never_written_through(self):
        for kind in self.KINDS:
            for what in ("remembered package", "installed files", "kept package",
                         "database mark", "partial transfer", "partial record", "day's log"):
                with self.subTest(kind=kind, name=what):
                    server = UpdateServer()
                    self.addCleanup(server.close)
                    box = self.fresh()
                    names = {k: box.native(v) for k, v in self.plant_names(box).items()}
                    target = self.target(what.replace(" ", "_") + "_" + kind)
                    planted = names[what]
                    (os.symlink if kind == "symbolic" else os.link)(target, planted)
                    if what.startswith("partial"):
                        # Its other half, as a killed run leaves it.
                        other = names["partial record" if what == "partial transfer"
                                      else "partial transfer"]
                        with open(other, "wb") as out:
                            out.write(partial_record(server.url, '"x"', "", 10 ** 6)
                                      if other.endswith(".txt") else b"PK")
                    status, out, err = box.run(server.url, timeout=60)
                    self.assertUpdatedAsWithout(box, status, out, err)
                    with open(target, "rb") as data:
                        self.assertEqual(data.read(), TARGET_BYTES)
                    self.assertEqual(os.stat(target).st_nlink, 1)
                    self.assertFalse(os.path.islink(target))
                    self.assertFalse(os.path.islink(planted))
                    lines = box.log_lines()
                    if what == "installed files":
                        # Not read by a run that installs: its record is
                        # renamed over the name, which replaces the link.
                        self.assertEqual(os.stat(planted).st_nlink, 1)
                        self.assertEqual([l for l in lines if l.startswith(SET_ASIDE)], [])
                        continue
                    self.assertIn(SET_ASIDE + ("collegamento" if kind == "symbolic" else
                                               "più nomi per lo stesso file") + " - " +
                                  self.plant_names(box)[what], lines)

    def test_a_pipe_behind_the_kept_package_or_a_record_does_not_hold_the_run(self):
        for what in ("kept package", "partial record", "remembered package"):
            with self.subTest(what):
                server = UpdateServer()
                self.addCleanup(server.close)
                box = self.fresh()
                names = {k: box.native(v) for k, v in self.plant_names(box).items()}
                pipe = os.path.join(self.outside, what.replace(" ", "_") + ".fifo")
                os.mkfifo(pipe)
                os.symlink(pipe, names[what])
                if what == "partial record":
                    with open(names["partial transfer"], "wb") as out:
                        out.write(b"PK")
                status, out, err = box.run(server.url, timeout=60)
                self.assertUpdatedAsWithout(box, status, out, err)
                self.assertTrue(os.path.exists(pipe))
                self.assertFalse(os.path.lexists(names[what]) and os.path.islink(names[what]))


class DamagedPartial(unittest.TestCase):
    """A killed run's transfer whose last 64 KiB are zeros, with a sound
    record: the package built on it fails its check (the entries' CRC-32s;
    with a key, the signature), and the same run downloads it once more
    whole and installs it, with no word of tampering."""

    def test_a_damaged_partial_costs_one_whole_download_in_the_same_run(self):
        entries = dict(NEW)
        entries["leggimi.txt"] = os.urandom(600 * 1024)
        package = make_package(entries, zipfile.ZIP_STORED)
        served = tempfile.mkdtemp(prefix="qdlulir-served-")
        self.addCleanup(shutil.rmtree, served, True)
        os.makedirs(os.path.join(served, "trvcont"))
        with open(os.path.join(served, "trvcont", "VUVidedi.zip"), "wb") as out:
            out.write(package)
        server = LoopbackServer(root=served, ranges="single").start()
        self.addCleanup(server.close)
        url = server.url(PACKAGE_PATH)
        with urllib.request.urlopen(url) as answer:
            etag = answer.headers.get("ETag", "")
            last_modified = answer.headers.get("Last-Modified", "")
        self.assertTrue(etag or last_modified)

        for keyed in (False, True):
            with self.subTest(keyed=keyed):
                if keyed:
                    if not os.path.isfile(signed_test.TEST_KEY):
                        self.skipTest("the keyed test program is not built")
                    with open(os.path.join(served, "trvcont", "VUVidedi.zip.sig"), "wb") as out:
                        out.write(signed_test.sign(package))
                box = e2e_test.Sandbox(bin_dir=signed_test.KEYED_BIN_DIR if keyed else None)
                self.addCleanup(box.close)
                box.install("C:\\app")
                base = box.temp_base()
                os.makedirs(base, exist_ok=True)
                held = len(package) - 100 * 1024
                damaged = package[:held - 64 * 1024] + bytes(64 * 1024)
                with open(os.path.join(base, PART), "wb") as out:
                    out.write(damaged)
                with open(os.path.join(base, PART_RECORD), "wb") as out:
                    out.write(partial_record(url, etag or last_modified, last_modified,
                                             len(package)))
                before = len(server.answers)
                status, out, err = box.run(url, timeout=120)
                self.assertEqual(status, 0, out + err)
                for name, data in NEW.items():
                    installed = "_qdLuLir.exe" if name == "qdLuLir.exe" else name
                    self.assertEqual(box.read("C:\\app\\" + installed), data, name)
                lines = box.log_lines()
                joined = "\n".join(lines)
                self.assertIn("Scarico parziale ripreso da un'esecuzione precedente: %d byte" % held,
                              joined)
                self.assertIn("Scarico ripreso da un'esecuzione precedente non valido, riscaricato "
                              "per intero (" + (signed_test.MISMATCH if keyed else ""), joined)
                self.assertNotIn("Pacchetto non verificato", joined)
                self.assertNotIn(signed_test.NOT_VERIFIED, out)
                # The rest once, then the whole package once.
                answers = [a for a in list(server.answers)[before:] if a[0] == PACKAGE_PATH]
                self.assertEqual([a[1] for a in answers], [206, 200], answers)
                self.assertNotIn(PART, os.listdir(base))


@unittest.skipIf(sandbox.RUNNER == "wine" or os.geteuid() != 0,
                 "a run as root in a profile of another user")
class MoreRightsThanTheOwner(unittest.TestCase):
    """Root in a profile of another user, without a key: nothing kept in the
    profile is built on; with the profile its own, the kept package is."""

    def test_root_builds_on_no_kept_package_in_another_users_profile(self):
        for others in (False, True):
            with self.subTest(profile_of_another_user=others):
                server = UpdateServer()
                self.addCleanup(server.close)
                box = e2e_test.Sandbox()
                self.addCleanup(box.close)
                box.install("C:\\app")
                status, out, err = box.run(server.url, timeout=60)
                self.assertEqual(status, 0, out + err)
                self.assertTrue(os.path.isfile(os.path.join(box.temp_base(), KEPT)))
                if others:
                    os.chown(box.native(box.profile_folder()), 65534, 65534)
                entries = dict(NEW)
                entries["VUVidedi.exe"] = b"MZ ancora piu nuovo " * 100
                server.package = make_package(entries)
                status, out, err = box.run(server.url, timeout=60)
                self.assertEqual(status, 0, out + err)
                self.assertEqual(box.read("C:\\app\\VUVidedi.exe"), entries["VUVidedi.exe"])
                lines = box.log_lines()
                refused = ("Esecuzione con più diritti del proprietario del profilo: pacchetto "
                           "conservato e scarichi parziali non riutilizzati")
                self.assertEqual(refused in lines, others, lines)
                # A run that builds on the kept package asks for ranges and
                # says what it reused (here the server answers whole).
                ranged = any(l.startswith("Byte scaricati: ") for l in lines)
                self.assertEqual(ranged, not others, lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
