"""The include picture of src/: each folder includes only the folders below it.

    platform  <-  support, ziplib  <-  db, unzip, run  <-  update  <-  app

and checksum beneath them all: the CRC-32 both the program and the unzip
library compute (neither includes the other), which includes nothing itself.
Beside it zipformat, the layout of a ZIP file's records, which the unzip
library's reader, the range update's directory reader and the package tool's
writer share; it includes nothing either.

The core (app, update, run, db, unzip, support) and the platform's interface
headers reach the system only through the platform interfaces: no system
header, no backend header, no test of a platform macro. And no two files of
src/ include each other, directly or through others. Run by ctest; the planted
cases show that each rule fails when broken.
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
    "zipformat": set(),
    "platform": {"checksum"},
    "support": {"platform", "checksum"},
    # The unzip library is a shared library of its own, with its own small
    # system layer (zip_system_*.cpp): it includes nothing of the tool, only
    # the CRC-32 and the ZIP layout the two share.
    "ziplib": {"checksum", "zipformat"},
    "db": {"support", "platform", "checksum"},
    "run": {"support", "platform", "checksum"},
    "unzip": {"support", "platform", "ziplib", "checksum"},
    "update": {"run", "db", "unzip", "support", "platform", "checksum", "zipformat"},
    "app": {"update", "run", "db", "unzip", "support", "platform", "checksum", "zipformat"},
    # The vendor's package tool (Linux only): a program of its own on the
    # program's libraries. Outside the core: it writes ZIP files with zlib and
    # signs through the POSIX backend.
    "pack": {"update", "run", "db", "unzip", "support", "platform", "checksum", "zipformat"},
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

# Include circles: the one pair of modules that call each other by design,
# the extractor class and the bridge to the unzip library beneath it.
ALLOWED_CIRCLES = [{"unzip/c_unzip", "unzip/m_unzip"}]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CONDITIONAL = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\b(.*)")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
SOURCE = (".h", ".hpp", ".cpp", ".cc", ".c")


def SourceFiles(src):
    """Each source file in the folders of `src`: its path relative to `src`
    (with "/") and its full path."""
    for folder in sorted(os.listdir(src)):
        top = os.path.join(src, folder)
        if not os.path.isdir(top):
            continue
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if name.endswith(SOURCE):
                    path = os.path.join(root, name)
                    yield os.path.relpath(path, src).replace(os.sep, "/"), path


def Violations(src):
    """Every broken rule under `src`, one text per include or conditional."""
    found = []
    for relative, path in SourceFiles(src):
        found += FileViolations(relative, relative.split("/")[0], path)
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


def Module(relative):
    """The node of the include picture a file belongs to: its path without the
    extension, so that a .cpp and its .h are one module. A circle between two
    modules is then any chain of includes that leads from one back to the
    other, whichever of their files starts or ends it: x.cpp including y.h
    while y.cpp includes x.h is a circle, as the two cannot be understood,
    built or tested one without the other."""
    return os.path.splitext(relative)[0]


def IncludeGraph(src):
    """Module -> the modules its files include. "dir/file.h" is found under
    `src`, a bare "file.h" beside the including file; an include found in
    neither place (a system or generated header) is no edge."""
    graph = {}
    for relative, path in SourceFiles(src):
        edges = graph.setdefault(Module(relative), set())
        with open(path, encoding="utf-8", errors="replace") as source:
            for line in source:
                include = INCLUDE.match(line)
                if not include or include.group(1) != '"':
                    continue
                target = include.group(2)
                if "/" not in target:
                    target = os.path.dirname(relative) + "/" + target
                if os.path.isfile(os.path.join(src, target)):
                    edges.add(Module(target))
        edges.discard(Module(relative))
    return graph


def Circles(src):
    """Every include circle under `src` that is not an allowed one, as one
    text each: a set of modules each reachable from every other through
    includes, shown as a closed chain through some of them and the names of
    the rest."""
    graph = IncludeGraph(src)
    reachable = {module: Reachable(graph, module) for module in graph}
    parts = {frozenset(other for other in reachable[module] if module in reachable.get(other, ()))
             for module in graph if module in reachable[module]}
    found = []
    for part in parts:
        if set(part) in ALLOWED_CIRCLES:
            continue
        chain = ClosedChain(graph, min(part), part)
        rest = sorted(part - set(chain))
        found.append("include circle: " + " -> ".join(chain) +
                     (" (with " + ", ".join(rest) + ")" if rest else ""))
    return sorted(found)


def Reachable(graph, start):
    """The modules `start` includes, directly or through others."""
    seen, pending = set(), [start]
    while pending:
        for successor in graph.get(pending.pop(), ()):
            if successor not in seen:
                seen.add(successor)
                pending.append(successor)
    return seen


def ClosedChain(graph, start, part):
    """A shortest chain of includes from `start` back to it inside `part`."""
    previous = {start: None}
    queue = [start]
    for node in queue:
        for successor in sorted(graph.get(node, ())):
            if successor == start:
                chain = [node]
                while previous[chain[-1]] is not None:
                    chain.append(previous[chain[-1]])
                return list(reversed(chain)) + [start]
            if successor in part and successor not in previous:
                previous[successor] = node
                queue.append(successor)
    return [start]


class LayeringTest(unittest.TestCase):
    def test_the_tree_keeps_its_layers(self):
        self.assertTrue(os.path.isdir(os.path.join(SRC, "app")), SRC)
        self.assertEqual(Violations(SRC), [])

    def test_no_include_circles(self):
        self.assertEqual(Circles(SRC), [])

    def test_a_planted_circle_fails(self):
        # name, the files planted, the circle the report must show (empty: none)
        cases = [
            ("two headers", {"db/a.h": '#include "db/b.h"\n', "db/b.h": '#include "db/a.h"\n'},
             "db/a -> db/b -> db/a"),
            ("through the sources", {"ziplib/a.h": "", "ziplib/a.cpp": '#include "ziplib/b.h"\n',
                                     "ziplib/b.h": "", "ziplib/b.cpp": '#include "a.h"\n'},
             "ziplib/a -> ziplib/b -> ziplib/a"),
            ("through a third", {"run/a.cpp": '#include "run/b.h"\n',
                                 "run/b.h": '#include "run/c.h"\n', "run/c.h": "",
                                 "run/c.cpp": '#include "run/a.h"\n', "run/a.h": ""},
             "run/a -> run/b -> run/c -> run/a"),
            ("a chain without a way back", {"db/a.cpp": '#include "db/b.h"\n',
                                            "db/b.cpp": '#include "db/c.h"\n', "db/c.h": "",
                                            "db/b.h": "", "db/a.h": '#include "db/c.h"\n'}, ""),
            ("the extractor and its bridge", {"unzip/c_unzip.h": '#include "unzip/m_unzip.h"\n',
                                              "unzip/m_unzip.cpp": '#include "unzip/c_unzip.h"\n',
                                              "unzip/m_unzip.h": ""}, ""),
            ("the pair drawn into a larger circle",
             {"unzip/c_unzip.h": '#include "unzip/m_unzip.h"\n',
              "unzip/m_unzip.cpp": '#include "unzip/c_unzip.h"\n#include "unzip/x.h"\n',
              "unzip/m_unzip.h": "", "unzip/x.cpp": '#include "unzip/c_unzip.h"\n', "unzip/x.h": ""},
             "unzip/c_unzip -> unzip/m_unzip -> unzip/c_unzip (with unzip/x)"),
        ]
        for name, files, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tree:
                for planted, text in files.items():
                    os.makedirs(os.path.join(tree, os.path.dirname(planted)), exist_ok=True)
                    with open(os.path.join(tree, planted), "w") as out:
                        out.write(text)
                found = Circles(tree)
                if not expected:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, found)
                    self.assertIn(expected, found[0])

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
            ("the ZIP layout includes the unzip library", "zipformat/x.h",
             '#include "ziplib/zip_archive.h"\n', "zipformat/ includes ziplib"),
            ("the CRC-32 includes the ZIP layout", "checksum/x.cpp",
             '#include "zipformat/zip_layout.h"\n', "checksum/ includes zipformat"),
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
            ("ziplib/x.cpp", '#include "zipformat/zip_layout.h"\n'),
            ("update/x.cpp", '#include "zipformat/zip_layout.h"\n'),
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
