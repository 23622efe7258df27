"""The Windows in-use check under Wine, through a probe cross-built with
MinGW: what it finds for a file that is free, held as a running program
holds its executable, held by a reader, or missing, and whom it names
(Wine's restart manager names nobody; a read-only file opens for writing
under Wine as root, so that case is left to Windows).

    QDLULIR_WINE_PREFIX   the Wine prefix to use (made when missing)
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import wine_prefix
from wine_prefix import MINGW_CXX, ROOT


def setUpModule():
    wine_prefix.set_up(needs=(MINGW_CXX,))


class InUse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qdlulir-in-use-")
        cls.c = os.path.join(cls.root, "c")
        os.makedirs(os.path.join(cls.c, "app"))
        probe = os.path.join(cls.c, "in_use_probe.exe")
        src = os.path.join(ROOT, "src")
        wine_prefix.cross_build(
            probe, ["probe/in_use_probe.cpp", os.path.join(src, "platform", "in_use.cpp"),
                    os.path.join(src, "platform", "win32", "win32_in_use.cpp"),
                    os.path.join(src, "platform", "win32", "win32_text.cpp")],
            "-std=c++20", "-DWIN32_LEAN_AND_MEAN", "-DNOMINMAX", "-D_WIN32_WINNT=0x0601", "-I" + src,
            "-lrstrtmgr", compiler=MINGW_CXX)
        wine_prefix.set_drives("C=" + cls.c)
        cls.probe = subprocess.Popen(["wine", probe], cwd=cls.c, env=wine_prefix.environment(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    @classmethod
    def tearDownClass(cls):
        cls.probe.stdin.close()
        cls.probe.wait(timeout=60)
        cls.probe.stdout.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def ask(self, command):
        self.probe.stdin.write((command + "\n").encode())
        self.probe.stdin.flush()
        return self.probe.stdout.readline().decode().rstrip("\r\n")

    def write(self, name, data=b"MZ VUVidedi"):
        with open(os.path.join(self.c, "app", name), "wb") as out:
            out.write(data)

    def test_findings(self):
        self.write("VUVidedi.exe")
        self.write("VUVidedi.exe.bak")
        exe = "C:\\app\\VUVidedi.exe"
        cases = [
            # what, held with, the file held, the kind found
            ("nothing holds it", None, None, "free"),
            ("held as a running program holds it", "H", exe, "held"),
            ("held by a reader", "R", exe, "held"),
            ("another file held", "H", "C:\\app\\VUVidedi.exe.bak", "free"),
        ]
        for what, how, held, kind in cases:
            with self.subTest(what):
                if how:
                    self.assertEqual(self.ask("%s\t%s" % (how, held)), "H 0")
                try:
                    fields = self.ask("P\t" + exe).split("\t")
                finally:
                    if how:
                        self.assertEqual(self.ask("C"), "C")
                self.assertEqual(fields[1], kind, fields)
                if kind == "free":
                    self.assertEqual(fields[2:], ["0", "-", "libero"])
                    continue
                # The holder, where the restart manager names it, is this
                # very probe.
                self.assertIn(fields[3], ("1", "-"), fields)
                if fields[3] == "-":
                    self.assertEqual(fields[4], "in uso da un programma")
        with self.subTest("missing"):
            self.assertEqual(self.ask("P\tC:\\app\\missing.exe").split("\t")[1], "free")


if __name__ == "__main__":
    unittest.main()
