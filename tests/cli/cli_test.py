"""What the program and the scripts tell a person who asks.

ProgramTexts: `--version` names the key a build trusts (the SHA-256 of its
DER SubjectPublicKeyInfo, as openssl computes it) and the built-in update
address; `--help` names every environment variable the program's sources read.

ScriptHelp: every script of scripts/ and bench/ answers --help and -h with its
usage, status 0, and does nothing else: run in a copy of those folders with
no build folders, every build, install or download command on PATH replaced
by one that records being called, the copy must stay as it was.

    QDLULIR_BIN_DIR        the program built without a key
    QDLULIR_KEYED_BIN_DIR  the program built with the test key (test-key.pub.pem)
    QDLULIR_BUILT_IN_URL   the update address the build was configured with
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN_DIR = os.environ.get("QDLULIR_BIN_DIR", os.path.join(SOURCE_DIR, "build", "bin"))
KEYED_BIN_DIR = os.environ.get("QDLULIR_KEYED_BIN_DIR",
                               os.path.join(SOURCE_DIR, "build", "keyed-test"))
BUILT_IN_URL = os.environ.get("QDLULIR_BUILT_IN_URL",
                              "http://aggiornamenti.vuvidedi.example/trvcont/VUVidedi.zip")

FINGERPRINT = re.compile(r"^Impronta della chiave \(SHA-256 della SubjectPublicKeyInfo DER\): "
                         r"([0-9a-f]{64})$", re.M)
ADDRESS = "Indirizzo di aggiornamento incorporato: "


def program_output(folder, *arguments):
    done = subprocess.run([os.path.join(folder, "qdlulir")] + list(arguments),
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError("qdlulir %s: status %d, %r" % (arguments, done.returncode, done.stderr))
    return done.stdout.decode("utf-8")


def variables_read_by_sources():
    """Every QDLULIR_ name in a string literal of src/, and every name passed
    as a literal to getenv or to the platform's Environment()."""
    names = set()
    for folder, _, files in os.walk(os.path.join(SOURCE_DIR, "src")):
        for name in files:
            if not name.endswith((".cpp", ".h", ".in")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as source:
                text = source.read()
            names.update(re.findall(r'"(QDLULIR_[A-Z0-9_]+)"', text))
            names.update(re.findall(r'\b(?:getenv|Environment)\(\s*"([A-Za-z_][A-Za-z0-9_]*)"', text))
    return names


class ProgramTexts(unittest.TestCase):

    def test_help_names_every_environment_variable_the_sources_read(self):
        names = variables_read_by_sources()
        # The search itself must work: these are read today.
        self.assertLessEqual({"QDLULIR_UPDATE_URL", "QDLULIR_DRIVES", "USERPROFILE", "HOME"}, names)
        text = program_output(BIN_DIR, "--help")
        missing = sorted(name for name in names if not re.search(r"\b%s\b" % name, text))
        self.assertEqual(missing, [], "not named by --help")

    @unittest.skipUnless(os.path.exists(os.path.join(KEYED_BIN_DIR, "qdlulir")),
                         "built without the keyed test program")
    def test_version_of_a_keyed_build_names_its_key_and_address(self):
        der = subprocess.run(["openssl", "pkey", "-pubin", "-in",
                              os.path.join(KEYED_BIN_DIR, "test-key.pub.pem"), "-outform", "DER"],
                             capture_output=True, check=True, timeout=60).stdout
        text = program_output(KEYED_BIN_DIR, "--version")
        self.assertIn("Pacchetti verificati", text)
        self.assertEqual(FINGERPRINT.findall(text), [hashlib.sha256(der).hexdigest()], text)
        self.assertIn(ADDRESS + BUILT_IN_URL + "\n", text)

    def test_version_of_a_build_without_a_key_names_its_address_only(self):
        text = program_output(BIN_DIR, "--version")
        self.assertIn("Pacchetti NON verificati", text)
        self.assertNotIn("Impronta", text)
        self.assertIn(ADDRESS + BUILT_IN_URL + "\n", text)


class CommandLine(unittest.TestCase):
    """What the command line refuses, and the statuses --help promises."""

    def test_an_unknown_option_is_refused_and_never_taken_for_cont_ini(self):
        with tempfile.TemporaryDirectory() as profile:
            # A cont.ini the run would find: an option taken for a path would
            # start an update on it and write a log beside it.
            with open(os.path.join(profile, "cont.ini"), "w") as ini:
                ini.write("[LIROX]\r\nPATHDB=C:\\dati\\\r\n")
            before = tree_of(profile)
            environment = dict(os.environ, USERPROFILE=profile, HOME=profile,
                               QDLULIR_UPDATE_URL="http://127.0.0.1:9/VUVidedi.zip")
            environment.pop("DISPLAY", None)
            for arguments in (["--bogus"], ["-x"], ["--headless", "--verbose"],
                              ["--bogus", os.path.join(profile, "cont.ini")]):
                with self.subTest(arguments=arguments):
                    done = subprocess.run([os.path.join(BIN_DIR, "qdlulir")] + arguments,
                                          env=environment, capture_output=True, timeout=60,
                                          stdin=subprocess.DEVNULL)
                    err = done.stderr.decode("utf-8")
                    self.assertEqual(done.returncode, 64, err)
                    self.assertEqual(done.stdout, b"")
                    bad = [a for a in arguments if a not in ("--headless",)][0]
                    self.assertIn("opzione sconosciuta: %s\n" % bad, err)
                    self.assertEqual(tree_of(profile), before, "the run started")

    def test_help_lists_every_exit_status(self):
        text = program_output(BIN_DIR, "--help")
        listed = re.findall(r"^  (\d+) +\S", text.split("Stato d'uscita", 1)[1], re.M)
        self.assertEqual(listed, ["0", "1", "2", "3", "4", "5", "6", "7", "64"], text)

    def test_the_package_tool_names_the_programs_release(self):
        release = program_output(BIN_DIR, "--version").splitlines()[0].split()[-1]
        done = subprocess.run([os.path.join(BIN_DIR, "qdlulir-pack"), "--version"],
                              capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(done.stdout.decode("utf-8"), "qdlulir-pack %s\n" % release)

    def test_the_demo_answers_help_without_running(self):
        with tempfile.TemporaryDirectory() as work:
            for option in ("--help", "-h"):
                done = subprocess.run(["python3", os.path.join(SOURCE_DIR, "scripts", "demo.py"),
                                       option], cwd=work, capture_output=True, timeout=60,
                                      stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=work))
                self.assertEqual((done.returncode, done.stderr.decode()), (0, ""))
                self.assertIn("demo.py", done.stdout.decode("utf-8"))
            self.assertEqual(os.listdir(work), [])


# Commands a script would run to do its work: any call of one is a failure.
WORK_COMMANDS = ("cmake", "ctest", "make", "ninja", "apt-get", "apt", "dpkg", "dpkg-query", "sudo",
                 "wine", "wine64", "wineserver", "openssl", "clang", "clang++", "gcc", "g++",
                 "x86_64-w64-mingw32-g++-posix", "i686-w64-mingw32-g++-posix", "curl", "python3",
                 "xvfb-run", "7z", "bsdtar", "git", "nproc")


def scripts_in(folder):
    """The runnable scripts of `folder` (those with a #! line; libraries that
    are only sourced have none)."""
    found = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.endswith(".sh") and os.path.isfile(path):
            with open(path, "rb") as script:
                if script.read(2) == b"#!":
                    found.append(name)
    return found


def tree_of(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, folders, files in os.walk(root) for name in folders + files)


class ScriptHelp(unittest.TestCase):

    def test_every_script_answers_help_without_working(self):
        with tempfile.TemporaryDirectory() as work:
            copy = os.path.join(work, "checkout")
            for folder in ("scripts", "bench"):
                shutil.copytree(os.path.join(SOURCE_DIR, folder), os.path.join(copy, folder),
                                ignore=shutil.ignore_patterns("__pycache__"))
            calls = os.path.join(work, "calls.txt")
            shims = os.path.join(work, "shims")
            os.mkdir(shims)
            for command in WORK_COMMANDS:
                shim = os.path.join(shims, command)
                with open(shim, "w") as out:
                    out.write('#!/bin/sh\necho "%s $*" >> "%s"\nexit 97\n' % (command, calls))
                os.chmod(shim, 0o755)
            environment = dict(os.environ, PATH=shims + os.pathsep + os.environ.get("PATH", ""),
                               HOME=os.path.join(work, "home"), QDLULIR_CACHE=os.path.join(work, "cache"))
            before = tree_of(copy)
            scripts = [os.path.join(folder, name) for folder in ("scripts", "bench")
                       for name in scripts_in(os.path.join(copy, folder))]
            self.assertGreaterEqual(len(scripts), 14, scripts)
            for script in scripts:
                for option in ("--help", "-h"):
                    with self.subTest(script=script, option=option):
                        done = subprocess.run(["bash", os.path.join(copy, script), option],
                                              cwd=work, env=environment, capture_output=True,
                                              stdin=subprocess.DEVNULL, timeout=30)
                        out = done.stdout.decode("utf-8")
                        self.assertEqual((done.returncode, done.stderr.decode()), (0, ""))
                        self.assertIn(script, out, "the usage names the script")
            called = open(calls).read() if os.path.exists(calls) else ""
            self.assertEqual(called, "", "commands run for --help")
            self.assertEqual(tree_of(copy), before, "files made for --help")
            self.assertFalse(os.path.exists(os.path.join(work, "home")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
