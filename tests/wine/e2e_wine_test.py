"""The end-to-end scenarios of tests/e2e, run against the Windows build
(qdLuLir.exe) under Wine: the same sandboxes, the same expected log lines.
Each run gets the sandbox's drives through the Wine prefix's dosdevices
links, with its CD-ROM drive marked in Wine's registry; the profile folder
is C:\\Users\\anna as on Linux; the database is reached through Wine's
odbc32, which hands the calls to the host's unixODBC. Its environment: see
wine_prefix.py.
"""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import wine_prefix
from wine_prefix import BIN_DIR, MINGW_CC, MINGW_CXX, ROOT

# The scenarios read these when they are imported.
os.environ["QDLULIR_E2E_RUNNER"] = "wine"
os.environ["QDLULIR_BIN_DIR"] = BIN_DIR
# The Windows build keyed with its tree's throwaway key (see tests/keyed).
os.environ.setdefault("QDLULIR_KEYED_BIN_DIR", os.path.join(BIN_DIR, "..", "keyed-test"))

import e2e_test  # noqa: E402
from wine_test import console_screen  # noqa: E402
import sandbox  # noqa: E402
import not_needed_test  # noqa: E402
import process_end_test  # noqa: E402
import resume_test  # noqa: E402
import signed_test  # noqa: E402
import shared_folders_test  # noqa: E402
import rush_test  # noqa: E402
import office_test  # noqa: E402
import delta_test  # noqa: E402
import proxy_test  # noqa: E402
import profile_links_test  # noqa: E402


class WineSandbox(sandbox.Sandbox):
    """The Linux sandbox, with its drive table given to the Wine prefix."""

    def environment(self, url, profile=None):
        env = wine_prefix.environment(super().environment(url, profile=profile))
        # Wine makes the profile folder C:\\Users\\$USER.
        env["USER"] = profile or self.profile
        return env

    def set_drives(self):
        """Gives the prefix this sandbox's drives."""
        wine_prefix.set_drives(self.drives_variable())

    def start(self, url, extra_args=(), profile=None, env=None, prepare=True, gate=None):
        self.set_drives()
        if prepare:
            self.write_ini(profile)
        program = self.place_tool() if prepare else self.tool_path()
        environment = self.environment(url, profile=profile)
        environment.update(env or {})
        self.wait_for_drives(environment)
        # Started from a folder on C: (Wine has no drive for anything else).
        return subprocess.Popen(sandbox.gated(["wine", program, "--headless"] + list(extra_args), gate),
                                cwd=self.native("C:\\"), env=environment,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def wait_for_drives(self, environment):
        """Returns once Wine's server runs with this sandbox's drives listed.
        The list of logical drives is the mount manager's, which Wine's
        service host starts beside the first process of a fresh server (every
        run here starts one): a program that asks for the list before the
        manager is up gets an empty or short one, where Windows always has its
        drives listed. A server whose manager never listed them (on a machine
        loaded enough for its start to fail) is stopped and started again, up
        to three times: the machine booted anew, not the run tried again."""
        if not shutil.which(MINGW_CC):
            return
        wine_prefix.cross_build(os.path.join(wine_prefix.PREFIX, "drive_c", "windows", "temp",
                                             "qdlulir-unita.exe"), ["probe/drives_probe.c"])
        seen = []
        for _ in range(3):
            probe = subprocess.run(["wine", "C:\\windows\\temp\\qdlulir-unita.exe",
                                    "CDE" if self.cdrom else "CD"], cwd=self.native("C:\\"),
                                   env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            if probe.returncode == 0:
                return
            seen.append("exit %d: %s" % (probe.returncode, probe.stderr.decode(errors="replace")))
            env = wine_prefix.environment()
            subprocess.run(["wineserver", "-k"], env=env, timeout=60)
            subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        devices = os.path.join(wine_prefix.PREFIX, "dosdevices")
        links = sorted("%s -> %s" % (name, os.readlink(os.path.join(devices, name)))
                       for name in os.listdir(devices) if os.path.islink(os.path.join(devices, name)))
        raise AssertionError("the drives were never listed, in three starts of Wine's server: %s; "
                             "dosdevices: %s" % (" / ".join(seen), "; ".join(links)))

    def run(self, url, extra_args=(), timeout=120, profile=None):
        result = super().run(url, extra_args, timeout, profile=profile)
        # Wine's own helper processes outlive the run; once they are gone,
        # nothing but the tool has touched the profile.
        env = wine_prefix.environment()
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        self.remove_wine_profile_skeleton()
        return result

    def remove_wine_profile_skeleton(self):
        """Wine makes AppData\\Roaming and AppData\\Local in the profile at
        every process start, and WinINet its empty cache folders under
        AppData\\Local\\Microsoft (as on Windows, where they always exist).
        Taken away again while they hold no file, so that a scenario sees
        only what the tool wrote."""
        app_data = self.native("C:\\Users\\anna\\AppData")
        if not os.path.isdir(app_data):
            return
        for _, _, files in os.walk(app_data):
            if files:
                return
        shutil.rmtree(app_data)


def build_probe(folder):
    """The Windows probe (probe/windows_probe.c) cross-built into `folder`."""
    return wine_prefix.cross_build(os.path.join(folder, "probe.exe"), ["probe/windows_probe.c"],
                                   "-lversion")


def hold_lock_under_wine(test, windows_path):
    """Another run's lock, as the Windows build takes it: the file open
    without sharing writing. A Linux flock means nothing to Wine."""
    if not shutil.which(MINGW_CC):
        test.skipTest("needs " + MINGW_CC)
    open(test.box.native(windows_path), "wb").close()
    return hold_under_wine(test.box, windows_path)


def setUpModule():
    wine_prefix.set_up(files=wine_prefix.WINDOWS_BUILD)
    e2e_test.Sandbox = WineSandbox
    shared_folders_test.Sandbox = WineSandbox
    rush_test.Sandbox = WineSandbox
    delta_test.Sandbox = WineSandbox


class EndToEndUnderWine(e2e_test.EndToEnd):
    hold_lock = hold_lock_under_wine

    def assertUpdated(self, folder):
        # On Windows the tool placed beside the application is that folder's
        # qdLuLir.exe itself (names match without regard to case): there the
        # file to stay untouched is the tool, not the old copy.
        if folder.rstrip("\\").lower() != self.box.tool_folder.lower():
            return super().assertUpdated(folder)
        for name in ("VUVidedi.exe", "RoDudaZu.exe"):
            self.assertEqual(self.box.read(folder + name), e2e_test.NEW[name], folder + name)
        self.assertEqual(self.box.read(folder + "_qdLuLir.exe"), e2e_test.NEW["qdLuLir.exe"])
        with open(os.path.join(BIN_DIR, "qdLuLir.exe"), "rb") as built:
            self.assertEqual(self.box.read(folder + "qdLuLir.exe"), built.read())
        self.assertFalse(self.box.exists(folder + "_VUVidedi.exe"))

    def test_status_lines_on_a_console(self):
        # Run from a console, the outcome shows in the console's characters.
        self.box.install("C:\\Programmi\\VUVidedi", with_tool=True)
        self.box.set_drives()
        self.box.write_ini()
        program = self.box.place_tool()
        code, screen = console_screen(["wine", program, "--headless"],
                                      cwd=self.box.native("C:\\"),
                                      env=self.box.environment(self.server.url))
        self.assertEqual(code, 0, screen)
        self.assertIn("Ora sarà eseguita la nuova versione del programma.", screen)

    def test_drives_the_mount_manager_has_not_listed_yet_are_searched(self):
        # The list of logical drives is the mount manager's, which Wine
        # starts beside the first process of a fresh Wine server: a run that
        # reached its drive search first got an empty list and ended
        # "installation not found". With the manager kept from starting at
        # all the list stays empty; each drive still answers when asked.
        self.box.install("D:\\VUVidedi")
        self.box.set_drives()
        self.box.write_ini()
        self.box.place_tool()
        env = self.box.environment(self.server.url)
        env["WINEDLLOVERRIDES"] = "winemenubuilder.exe=d;mountmgr.sys=d"
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        # Started by its Windows path: Wine turns a host path into a Windows
        # one through the same list.
        program = self.box.tool_folder + "\\" + sandbox.tool_file_names()[0]
        process = subprocess.Popen(["wine", program, "--headless"], cwd=self.box.native("C:\\"),
                                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        out, err = process.communicate(timeout=120)
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        self.assertTrue(os.path.exists(self.box.log_path()), (process.returncode, out, err))
        lines = self.box.log_lines()
        self.assertEqual(process.returncode, 0, (out, err, lines))
        self.assertUpdated("D:\\VUVidedi\\")
        self.assertIn("Installazione trovata: D:\\VUVidedi\\", lines)
        unlisted = [line for line in lines if line.startswith("Unità non elencate dal sistema")]
        self.assertEqual(unlisted, ["Unità non elencate dal sistema, trovate chiedendole una per una: "
                                    "C:\\ D:\\ E:\\ (GetLogicalDriveStringsW: 0, errore 0)"], lines)

    @contextlib.contextmanager
    def holding_open(self, windows_path, how="H"):
        # A Windows program holds the file, sharing reading only, as a
        # running program holds its executable (a Linux process's open file
        # means nothing to Wine's sharing rules); with how="R", sharing
        # everything, as a reader holds it.
        if not shutil.which(MINGW_CC):
            self.skipTest("needs " + MINGW_CC)
        release = hold_under_wine(self.box, windows_path, how)
        try:
            yield release
        finally:
            release()

    def test_no_process_changes_the_run_folder_files_while_they_are_in_use(self):
        # While the run waits for a folder another run holds, before it
        # unpacks, its package is held open; once it has unpacked it
        # (QDLULIR_TEST_PAUSES), what it unpacked is too: a Windows process
        # can neither write into them nor move them aside. The run then
        # installs them.
        self.box.install("C:\\app")
        os.makedirs(self.box.native(e2e_test.PAUSES))
        release = self.hold_lock("C:\\app\\qdLuLir.lock")
        try:
            process = self.box.start(self.server.url, env={"QDLULIR_LOCK_WAIT_MS": "60000",
                                                           "QDLULIR_TEST_PAUSES": e2e_test.PAUSES})
            os.remove(e2e_test.paused_at(self, self.box, process, "prima-estrazione", 120))
            self.assertTrue(sandbox.wait_for(lambda: e2e_test.waits_for_a_folder(self.box), 120, 0.05),
                            "the run never waited")
            base = self.box.temp_base()
            runs = [name for name in os.listdir(base) if os.path.isdir(os.path.join(base, name))]
            self.assertEqual(len(runs), 1, runs)
            run = "C:\\Users\\anna\\QDtemp\\" + runs[0] + "\\"
            self.assertFalse(self.box.exists(run + "VUVidedi.exe"))
            answers = try_to_change_under_wine(self.box, [run + "VUVidedi.zip"])
        finally:
            release()
        mark = e2e_test.paused_at(self, self.box, process, "dopo-estrazione", 120)
        answers += try_to_change_under_wine(self.box, [run + "VUVidedi.exe"])
        os.remove(mark)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0, err)
        sharing_violation = "A 32 32"
        self.assertEqual(answers, [sharing_violation, sharing_violation])
        self.assertUpdated("C:\\app\\")

    def test_a_reader_holding_the_executable_for_a_moment_is_waited_for(self):
        # Another run comparing the installation, or a virus scanner, reads
        # the executable just as this run replaces it. Windows refuses to
        # replace a file that is open anywhere, so the run tries again until
        # the reader is done: only a program that keeps the file open counts
        # as running.
        self.box.install("C:\\uno\\VUVidedi")

        def installing():
            try:
                return "Fa aggiornamenti " in self.box.log_lines()
            except (OSError, AssertionError):  # not there yet, or a line half written
                return False

        with self.holding_open("C:\\uno\\VUVidedi\\VUVidedi.exe", how="R") as release:
            process = self.box.start(self.server.url)
            self.assertTrue(sandbox.wait_for(installing, 120, 0.02))
            time.sleep(0.5)
            release()
            out, err = (text.decode("cp1252") for text in process.communicate(timeout=120))
        self.assertEqual(process.returncode, 0, err)
        self.assertUpdated("C:\\uno\\VUVidedi\\")


def try_to_change_under_wine(box, windows_paths):
    """A Windows program tries to write into each file and to move it aside
    (and back); the probe's answer for each ("A <write error> <move error>",
    0 for none)."""
    tools = tempfile.mkdtemp(prefix="qdlulir-probe-", dir=box.native("C:\\"))
    try:
        probe = build_probe(tools)
        box.set_drives()
        queries = "".join("A\tx%s\n" % path.encode("latin-1").hex() for path in windows_paths)
        done = subprocess.run(["wine", probe], cwd=box.native("C:\\"),
                              env=box.environment("http://127.0.0.1:9/"), input=queries.encode(),
                              capture_output=True, timeout=120)
        return done.stdout.decode().splitlines()[:len(windows_paths)]
    finally:
        shutil.rmtree(tools, ignore_errors=True)


def hold_under_wine(box, windows_path, how="H"):
    """A Windows program holds `windows_path` open, sharing reading only
    (how="H") or everything (how="R"); returns what lets it go (once, however
    often it is called)."""
    tools = tempfile.mkdtemp(prefix="qdlulir-probe-", dir=box.native("C:\\"))
    probe = build_probe(tools)
    box.set_drives()
    holder = subprocess.Popen(["wine", probe], cwd=box.native("C:\\"),
                              env=box.environment("http://127.0.0.1:9/"),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    holder.stdin.write(("%s\tx%s\n" % (how, windows_path.encode("latin-1").hex())).encode())
    holder.stdin.flush()
    answer = holder.stdout.readline().strip()

    def release():
        if holder.stdin.closed:
            return
        holder.stdin.close()
        holder.wait(timeout=60)
        holder.stdout.close()
        shutil.rmtree(tools, ignore_errors=True)

    if answer != b"H 0":
        release()
        raise AssertionError("the probe could not hold %s: %r" % (windows_path, answer))
    return release


class SharedFoldersUnderWine(shared_folders_test.SharedFolders):
    hold_lock = hold_lock_under_wine


class RushUnderWine(rush_test.Rush):
    """Six runs at once on one folder, of one profile (Wine gives processes
    started together under one prefix one profile folder), with Windows's
    locks: every run ends updated or not needed."""

    def test_runs_of_one_profile_logging_at_once_lose_no_line(self):
        # Runs of one profile append to one log. Wine's append is two steps
        # (find the end, write there): appends that take no turns overwrite
        # each other's lines, some lost, some half over another. Six writers
        # through the program's own file services, one Append a line.
        if not MINGW_CXX:
            self.skipTest("needs a MinGW C++ compiler")
        tools = tempfile.mkdtemp(prefix="qdlulir-append-", dir=self.box.native("C:\\"))
        src = os.path.join(ROOT, "src")
        probe = wine_prefix.cross_build(
            os.path.join(tools, "append_probe.exe"),
            ["probe/append_probe.cpp", os.path.join(src, "platform", "files.cpp"),
             os.path.join(src, "platform", "win32", "win32_files.cpp"),
             os.path.join(src, "platform", "win32", "win32_text.cpp")],
            "-std=c++20", "-I" + src, compiler=MINGW_CXX)
        self.box.set_drives()
        log = "C:\\Users\\anna\\QdLOG\\QdLuLir.LOG"
        os.makedirs(os.path.dirname(self.box.native(log)), exist_ok=True)
        writers, lines = 6, 300
        env = self.box.environment(self.server.url)
        processes = [subprocess.Popen(["wine", probe, log, str(writer), str(lines)],
                                      cwd=self.box.native("C:\\"), env=env,
                                      stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
                     for writer in range(writers)]
        for process in processes:
            out, _ = process.communicate(timeout=300)
            self.assertEqual(out.strip(), b"ok")
        with open(self.box.native(log), "rb") as written:
            got = written.read().split(b"\r\n")
        self.assertEqual(got.pop(), b"")
        expected = [b"writer %d line %d" % (writer, n) for writer in range(writers)
                    for n in range(lines)]
        self.assertEqual(len(got), len(expected))
        self.assertEqual(sorted(got), sorted(expected))


del e2e_test.EndToEnd  # only the Wine variants run from this module
del shared_folders_test.SharedFolders
del rush_test.Rush


# Wine shows a Linux symbolic link as what it points to, never as a link:
# the rows with a link in a name's place are Linux's.
class BadOfficeCopiesUnderWine(office_test.BadOfficeCopies):
    """The keyed Windows build with the office folder on the share: a few of
    the bad copies, each passed over."""
    ROWS = ("one byte changed", "a stale signature beside the current package",
            "a folder in the package's place")


class OfficeNeverWorseUnderWine(office_test.NeverWorse):
    ROWS = ("a file in its place",)


class RangesFromTheOfficeUnderWine(office_test.RangesFromTheOffice):
    pass


class WaitForTheOfficeUnderWine(office_test.WaitForTheOffice):
    hold_lock = hold_lock_under_wine


class OfficeRushUnderWine(office_test.OfficeRush):
    """Six runs of one profile (see RushUnderWine) with the keyed Windows
    build: the server sends the package once."""


del office_test.BadOfficeCopies
del office_test.NeverWorse
del office_test.WaitForTheOffice
del office_test.RangesFromTheOffice
del office_test.OfficeRush


class NotNeededUnderWine(not_needed_test.NotNeeded):
    """WinINet's conditional requests: its cache is bypassed, so the tool
    sees the server's 304 itself, never a cached copy."""
    holding_open = EndToEndUnderWine.holding_open


class ProcessEndUnderWine(process_end_test.ProcessEnd):
    """The Windows build's end status on every outcome; Wine has no exit
    signal for a headless run (the window's exit button is wine_test's)."""
    ROUNDS = 2
    EXIT_SIGNAL = None


class SignedPackagesUnderWine(signed_test.SignedPackages):
    """The keyed Windows build verifies with CNG: the signed package, and a
    few rows of the tampering table (each run under Wine takes seconds)."""
    ROWS = ("a byte flipped in entry data", "a 10 MB signature file")

    def test_the_exit_signal_while_the_signature_trickles_ends_the_run_at_once(self):
        # Windows has no SIGTERM (Wine ends the process on it), and a SIGINT
        # sent to a headless run started without a console reaches no console
        # handler: under Wine only the window's exit button stops a run
        # (wine_test.Window clicks it while the signature trickles).
        self.skipTest("no exit signal reaches a headless run under Wine")
    hold_lock = hold_lock_under_wine
    holding_open = EndToEndUnderWine.holding_open
    # No exit signal reaches a headless run under Wine (see above): the
    # table of exit statuses leaves out its row.
    EXIT_SIGNAL = None



class ProxyUnderWine(proxy_test.ThroughAProxy):
    """WinINet through squid, the proxy given as Wine takes it from
    http_proxy: a 407 and an unreachable proxy are said as such, the proxy
    named as the session's settings give it (host:port)."""

    def make_box(self):
        return WineSandbox()

    def shown(self, proxy):
        return proxy.split("://", 1)[1]

    def refusals(self):
        # WinINet answers a challenge only with the logged-on user's
        # credentials, never with any in the variable.
        return [(["Basic", "NTLM"], None, "metodi offerti: Basic, NTLM; le credenziali "
                                          "dell'utente non bastano")]

    def test_credentials_in_the_proxy_variable_are_used_with_the_method_offered(self):
        self.skipTest("WinINet takes no credentials from the proxy variable")


@delta_test.nginx_row_only
class DeltaUnderWine(delta_test.DeltaUpdate):
    """The second run on nginx brings only the changed entry, through
    WinINet's range requests."""


class ResumeUnderWine(resume_test.Resume):
    """WinINet going on with a cut transfer: Range and If-Range sent as the
    request's own headers, its cache bypassed (the rows that kill a native
    process or replace the file run on Linux only)."""


del resume_test.Resume


class DamagedPartialUnderWine(profile_links_test.DamagedPartial):
    """A killed run's transfer damaged at its end: one whole download in the
    same run."""


class PlantedInTheProfileUnderWine(profile_links_test.PlantedInTheProfile):
    """Hard links at the profile's names, which Wine shows as Windows does
    (a file's count of names). A host's symbolic link Wine follows as if it
    were the file it leads to, and a pipe behind one it opens without
    waiting: neither can be shown to the Windows build there."""

    __unittest_skip__ = False
    KINDS = ("hard",)

    def test_a_pipe_behind_the_kept_package_or_a_record_does_not_hold_the_run(self):
        self.skipTest("Wine follows a host's symbolic link as the file it leads to")


del profile_links_test.DamagedPartial
del profile_links_test.PlantedInTheProfile


if __name__ == "__main__":
    unittest.main(verbosity=2)
