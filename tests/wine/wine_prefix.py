"""What every Wine test module starts from: where the project and the
Windows build are, the Wine prefix the tests run in (made when missing) and
its drive table, and the MinGW compilers that cross-build the probes.

    QDLULIR_WIN_BIN_DIR   folder with qdLuLir.exe and vbuzip10.dll (build-win64/bin)
    QDLULIR_WINE_PREFIX   the Wine prefix to use (made when missing; WINEARCH=win32
                          makes it a 32-bit one)
    QDLULIR_WIN_ARCH      the build's architecture, x86_64 (default) or i686: the
                          probes are cross-built for it

Importing it also makes the scenarios' modules (tests/e2e) and the loopback
server (tests/support_lib) importable.
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BIN_DIR = os.environ.get("QDLULIR_WIN_BIN_DIR", os.path.join(ROOT, "build-win64", "bin"))
PREFIX = os.environ.get("QDLULIR_WINE_PREFIX", os.path.join(ROOT, "build-wine-test"))
ARCH = os.environ.get("QDLULIR_WIN_ARCH", "x86_64")
MINGW_CC = "%s-w64-mingw32-gcc" % ARCH
MINGW_CXX = next((c for c in ("%s-w64-mingw32-g++-posix" % ARCH, "%s-w64-mingw32-g++" % ARCH)
                  if shutil.which(c)), None)
WINE_ENV = os.path.join(ROOT, "scripts", "wine-env.sh")
# The Windows build's program and unzip library.
WINDOWS_BUILD = [os.path.join(BIN_DIR, name) for name in ("qdLuLir.exe", "vbuzip10.dll")]

for folder in (os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "support_lib")):
    if folder not in sys.path:
        sys.path.insert(0, folder)


def set_up(needs=(), files=()):
    """For a module's setUpModule: skips it unless Wine and the programs in
    `needs` are installed and the `files` are there, then makes the prefix
    when it is missing."""
    for program in ("wine",) + tuple(needs):
        if not program or not shutil.which(program):
            raise unittest.SkipTest("needs %s" % (program or "a MinGW C++ compiler"))
    for path in files:
        if not path or not os.path.isfile(path):
            raise unittest.SkipTest("%s is missing" % path)
    subprocess.run(["bash", WINE_ENV, "init", PREFIX], check=True, timeout=300)


# The drive table this process last gave the prefix: a test holds the prefix
# for itself while it runs (see tests/wine/CMakeLists.txt), and the table stays
# in the prefix when Wine's server stops.
_drives = None


def set_drives(table):
    """Gives the prefix the drives of `table` ("C=/srv/c;E=/srv/e:cdrom"),
    every other drive gone, restarting Wine's server in the prefix; nothing
    when the prefix has them already."""
    global _drives
    if table != _drives:
        subprocess.run(["bash", WINE_ENV, "drives", PREFIX, table], check=True, timeout=120)
        _drives = table


def environment(base=None, display=None):
    """`base` (the process's own by default) with the prefix, Wine's
    messages and menu builder off, and DISPLAY only when `display` is given."""
    env = dict(os.environ if base is None else base)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    # Wine's menu builder only writes desktop entries for the host's user.
    env.update(WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="winemenubuilder.exe=d")
    return env


# The programs this process has cross-built, by their command, kept in a
# folder of its own: a test that asks for the same probe again (one for each
# file it holds open) gets a copy.
_built = {}
_built_folder = []


def cross_build(output, sources, *options, compiler=MINGW_CC):
    """A static Windows program `output` from `sources` (paths below tests/wine
    or absolute), with the compiler's `options` after them; built once a
    process."""
    arguments = [os.path.join(HERE, source) for source in sources] + list(options)
    key = (compiler,) + tuple(arguments)
    if key not in _built:
        if not _built_folder:
            _built_folder.append(tempfile.mkdtemp(prefix="qdlulir-probes-"))
            atexit.register(shutil.rmtree, _built_folder[0], True)
        kept = os.path.join(_built_folder[0], "%d.exe" % len(_built))
        subprocess.run([compiler, "-O1", "-static", "-o", kept] + arguments, check=True, timeout=600)
        _built[key] = kept
    shutil.copy(_built[key], output)
    return output
