"""The include picture of src/: each folder includes only the folders below it.

    platform  <-  support, ziplib  <-  db, unzip, run  <-  update  <-  app

and checksum beneath them all: the CRC-32 both the program and the unzip
library compute (neither includes the other), which includes nothing itself.

The core (app, update, run, db, unzip, support) and the platform's interface
headers reach the system only through the platform interfaces: no system
header, no backend header, no test of a platform macro. Run by ctest; the
planted cases show that each rule fails when broken.
"""
import os
import re
import shutil
import sys
import tempfile
import unittest

SRC = os.environ.get("QDLULIR_SRC") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")

# What each folder may include besides itself, with the reason where it is
# not plain layering.
ALLOWED = {
    "checksum": set(),
    "platform": {"checksum"},
    "support": {"platform", "checksum"},
    # The unzip library is a shared library of its own, with its own small
    # system layer (zip_system_*.cpp): it includes nothing of the tool, only
    # the CRC-32 the two share.
    "ziplib": {"checksum"},
    "db": {"support", "platform", "checksum"},
    "run": {"support", "platform", "checksum"},
    "unzip": {"support", "platform", "ziplib", "checksum"},
    "update": {"run", "db", "unzip", "support", "platform", "checksum"},
    "app": {"update", "run", "db", "unzip", "support", "platform", "checksum"},
    # The vendor's package tool (Linux only): a program of its own on the
    # program's libraries. Outside the core: it writes ZIP files with zlib and
    # signs through the POSIX backend.
    "pack": {"update", "run", "db", "unzip", "support", "platform", "checksum"},
}
# Of the unzip library the bridge sees only its interface headers: the library
# itself is loaded at run time.
ZIPLIB_INTERFACE = {"ziplib/unzip_records.h", "ziplib/unzip_codes.h"}
CORE = {"app", "update", "run", "db", "unzip", "support"}
BACKENDS = {"posix", "win32", "fltk", "headless", "odbc"}
PLATFORM_MACROS = {"_WIN32", "_WIN64", "WIN32", "_WINDOWS", "__linux__", "__linux", "__unix__",
                   "__unix", "__APPLE__", "__MACH__", "__MINGW32__", "__MINGW64__", "_MSC_VER",
                   "__CYGWIN__", "_POSIX_VERSION", "__FreeBSD__", "__ANDROID__", "__gnu_linux__"}
# The C++ standard library: the only angle-bracket headers the core may name.
STANDARD_HEADERS = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono
cinttypes climits clocale cmath codecvt compare complex concepts condition_variable coroutine
csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque
exception execution filesystem format forward_list fstream functional future initializer_list
iomanip ios iosfwd iostream istream iterator latch limits list locale map memory memory_resource
mutex new numbers numeric optional ostream queue random ranges ratio regex scoped_allocator
semaphore set shared_mutex source_location span sstream stack stdexcept stop_token streambuf
string string_view syncstream system_error thread tuple type_traits typeindex typeinfo
unordered_map unordered_set utility valarray variant vector version
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b(.*)")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")


def Violations(src):
    """Every broken rule under `src`, one text per include or conditional."""
    found = []
    for folder in sorted(os.listdir(src)):
        top = os.path.join(src, folder)
        if not os.path.isdir(top):
            continue
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.join(root, name)
                relative = os.path.relpath(path, src).replace(os.sep, "/")
                found += FileViolations(relative, folder, path)
    return found


def FileViolations(relative, folder, path):
    if folder not in ALLOWED:
        return [f"{relative}: folder {folder}/ has no place in the layers"]
    # The platform's interfaces (its top level) keep the core's rules; its
    # backend folders are where the system is reached.
    interface = folder in CORE or (folder == "platform" and relative.count("/") == 1)
    found = []
    with open(path, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            where = f"{relative}:{number}"
            include = INCLUDE.match(line)
            if include:
                kind, target = include.groups()
                if kind == "<":
                    if interface and target not in STANDARD_HEADERS:
                        found.append(f"{where}: system header <{target}> in the core")
                    continue
                if "/" not in target:
                    continue  # beside the file itself
                layer = target.split("/")[0]
                parts = target.split("/")
                if interface and layer == "platform" and len(parts) > 2 and parts[1] in BACKENDS:
                    found.append(f"{where}: backend header {target} in the core")
                elif layer != folder and layer not in ALLOWED[folder]:
                    found.append(f"{where}: {folder}/ includes {target}, a layer above it or beside it")
                elif layer == "ziplib" and folder != "ziplib" and target not in ZIPLIB_INTERFACE:
                    found.append(f"{where}: {target} is inside the unzip library, not its interface")
                continue
            conditional = CONDITIONAL.match(line)
            if conditional and interface:
                tested = set(IDENTIFIER.findall(conditional.group(2))) & PLATFORM_MACROS
                if tested:
                    found.append(f"{where}: tests the platform macro {sorted(tested)[0]}")
    return found


class LayeringTest(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        self.assertTrue(os.path.isdir(os.path.join(SRC, "app")), SRC)
        self.assertEqual(Violations(SRC), [])

    def test_every_rule_fails_when_broken(self):
        # name, file planted, its text, the words the report must hold
        cases = [
            ("system header in the core", "update/x.cpp", "#include <windows.h>\n",
             "system header <windows.h>"),
            ("C header in the core", "support/x.h", "#include <stdio.h>\n", "system header"),
            ("backend header in the core", "app/x.cpp", '#include "platform/posix/posix_files.h"\n',
             "backend header"),
            ("backend header in an interface", "platform/x.h",
             '#include "platform/win32/win32_text.h"\n', "backend header"),
            ("platform macro in the core", "db/x.cpp", "#ifdef _WIN32\n#endif\n", "_WIN32"),
            ("platform macro in an #if", "unzip/x.h", "#if defined(__linux__) || 1\n#endif\n",
             "__linux__"),
            ("lower layer includes a higher one", "update/x.cpp", '#include "app/form1.h"\n',
             "update/ includes app/form1.h"),
            ("platform includes the core", "platform/posix/x.cpp",
             '#include "support/settings.h"\n', "platform/ includes support/settings.h"),
            ("siblings", "db/x.cpp", '#include "unzip/c_unzip.h"\n', "db/ includes unzip"),
            ("the run state includes a stage", "run/x.h", '#include "update/download.h"\n',
             "run/ includes update"),
            ("the unzip library includes the tool", "ziplib/x.cpp",
             '#include "platform/files.h"\n', "ziplib/ includes platform"),
            ("the CRC-32 includes a layer", "checksum/x.cpp", '#include "platform/files.h"\n',
             "checksum/ includes platform"),
            ("the bridge reaches inside the library", "unzip/x.cpp",
             '#include "ziplib/zip_archive.h"\n', "inside the unzip library"),
            ("a folder outside the layers", "extra/x.cpp", "\n", "no place in the layers"),
        ]
        for name, planted, text, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tree:
                for folder in ALLOWED:
                    os.makedirs(os.path.join(tree, folder))
                target = os.path.join(tree, planted)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "w") as out:
                    out.write(text)
                found = Violations(tree)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_what_the_rules_allow(self):
        allowed = [
            ("update/x.cpp", '#include "db/database.h"\n#include <vector>\n'),
            ("unzip/x.h", '#include "ziplib/unzip_codes.h"\n'),
            ("platform/posix/x.cpp", "#include <unistd.h>\n#ifdef __linux__\n#endif\n"),
            ("platform/posix/x.cpp", '#include "platform/fltk/fltk_toolkit.h"\n'),
            ("ziplib/zip_system_win32.cpp", "#include <windows.h>\n"),
            ("ziplib/x.cpp", '#include "checksum/crc32.h"\n'),
            ("checksum/x.cpp", "#include <isa-l/crc.h>\n"),
            ("app/x.cpp", "#ifndef QDLULIR_SOMETHING\n#endif\n"),
            ("app/main.cpp", '#include "platform/backends.h"\n#include "unzip/m_unzip.h"\n'),
        ]
        for planted, text in allowed:
            with self.subTest(planted), tempfile.TemporaryDirectory() as tree:
                os.makedirs(os.path.join(tree, os.path.dirname(planted)))
                with open(os.path.join(tree, planted), "w") as out:
                    out.write(text)
                self.assertEqual(Violations(tree), [])


if __name__ == "__main__":
    unittest.main()
