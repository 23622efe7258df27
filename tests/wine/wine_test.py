"""The Windows build (qdLuLir.exe, MinGW) under Wine: whole headless runs on
drives set up through the prefix's dosdevices links with a CD-ROM drive
marked in Wine's registry, the update server on 127.0.0.1, and the real
Win32 window on a private Xvfb display. Its environment: see wine_prefix.py.
"""

import datetime
import functools
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import unittest.mock

import wine_prefix
from wine_prefix import BIN_DIR
# The Windows build keyed with its tree's throwaway key (see tests/keyed).
os.environ.setdefault("QDLULIR_KEYED_BIN_DIR", os.path.join(BIN_DIR, "..", "keyed-test"))
import sandbox  # noqa: E402
import signed_test  # noqa: E402
from http_server import LoopbackServer  # noqa: E402
from sandbox import UpdateServer  # noqa: E402

# xdotool and import are processes of their own: polled less often.
wait_for = functools.partial(sandbox.wait_for, step=0.2)
PACKAGE_PATH = "/trvcont/VUVidedi.zip"
USER = "anna"
PROFILE = "C:\\Users\\" + USER

BACKGROUND = (64, 64, 64)
LABEL_TEXT = (224, 224, 224)


def setUpModule():
    wine_prefix.set_up(files=wine_prefix.WINDOWS_BUILD)


class WineSandbox:
    """Drives C:, D: and E: in a temporary folder, E: a CD-ROM unless told
    otherwise; the tool in C:\\strumenti; the profile C:\\Users\\anna."""

    def __init__(self, cdrom=True):
        self.root = tempfile.mkdtemp(prefix="qdlulir-wine-")
        for drive in "cde":
            os.makedirs(os.path.join(self.root, drive))
        os.makedirs(self.native(PROFILE))
        self.tool_folder = "C:\\strumenti"
        table = "C=%s;D=%s;E=%s%s" % (self.native("C:\\"), self.native("D:\\"),
                                      self.native("E:\\"), ":cdrom" if cdrom else "")
        wine_prefix.set_drives(table)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def native(self, windows_path):
        drive, rest = windows_path[0].lower(), windows_path[2:]
        parts = [p for p in rest.split("\\") if p]
        return os.path.join(self.root, drive, *parts)

    def write(self, windows_path, data):
        path = self.native(windows_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)

    def write_ini(self, windows_path=PROFILE + "\\cont.ini"):
        self.write(windows_path, b"[LIROX]\r\nPATHDB=C:\\dati\\\r\nDB=vuvidedi\r\n"
                                 b"CONNECTION=ACCESS2000\r\n")

    def read(self, windows_path):
        with open(self.native(windows_path), "rb") as data:
            return data.read()

    def install(self, folder):
        self.write(folder + "\\VUVidedi.exe", b"MZ vecchio")

    def place_tool(self, bin_dir=BIN_DIR):
        target = self.native(self.tool_folder)
        os.makedirs(target, exist_ok=True)
        for name in ("qdLuLir.exe", "vbuzip10.dll"):
            shutil.copy2(os.path.join(bin_dir, name), os.path.join(target, name))
        return os.path.join(target, "qdLuLir.exe")

    def environment(self, url, display=None):
        return dict(wine_prefix.environment(display=display), USER=USER, QDLULIR_UPDATE_URL=url)

    def start(self, url, arguments=("--headless",), display=None, bin_dir=BIN_DIR):
        program = self.place_tool(bin_dir)
        # Started from a folder on C: (Wine has no drive for anything else).
        return subprocess.Popen(["wine", program] + list(arguments), cwd=self.native("C:\\"),
                                env=self.environment(url, display), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def run(self, url, arguments=("--headless",), timeout=120):
        process = self.start(url, arguments)
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out.decode("cp1252", "replace"), err.decode("cp1252", "replace")

    def log_path(self):
        today = datetime.date.today().strftime("%Y%m%d")
        return self.native(PROFILE + "\\QdLOG\\QdLuLir_%s.LOG" % today)

    def log_lines(self):
        with open(self.log_path(), "rb") as log:
            content = log.read().decode("cp1252")
        assert content.endswith("\r\n"), repr(content[-40:])
        lines = content[:-2].split("\r\n")
        for line in lines:
            assert len(line) >= 13 and line[2] == ":" and line[5] == ":" and line[8] == ":" \
                and line[9:12].isdigit() and line[12] == " ", line
        return [line[13:] for line in lines]

    def ini_value(self, section, key, windows_path=PROFILE + "\\cont.ini"):
        """A key of a settings file as the tool's own rules read it."""
        current = None
        with open(self.native(windows_path), "rb") as ini:
            for raw in ini.read().decode("cp1252").splitlines():
                line = raw.strip()
                if line.startswith("["):
                    current = line[1:line.find("]")]
                elif current is not None and current.lower() == section.lower() and "=" in line:
                    name, value = line.split("=", 1)
                    if name.strip().lower() == key.lower():
                        return value.strip()
        return None


def console_screen(command, **popen):
    """Runs `command` with its standard output and error on a pseudo-terminal,
    which Wine gives the program as its console; returns the exit status and
    the text the console showed (Wine draws it with cursor moves: a move to
    the right stands for blanks, the other control sequences are dropped)."""
    master, slave = pty.openpty()
    env = dict(popen.pop("env", os.environ), LANG="C.UTF-8")
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                               env=env, **popen)
    os.close(slave)
    raw = b""
    while select.select([master], [], [], 120)[0]:
        try:
            piece = os.read(master, 4096)
        except OSError:  # the program and Wine's console are gone
            break
        if not piece:
            break
        raw += piece
    os.close(master)
    process.wait(timeout=60)
    text = raw.decode("utf-8", "replace")
    text = re.sub(r"\x1b\[(\d*)C", lambda move: " " * int(move.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return process.returncode, text.replace("\r", "")


def closing_lines(ini):
    return ["Premuto esci: False", "uscita qdlulir", "Stop applicazione ....- file ini: " + ini]


class HeadlessRuns(unittest.TestCase):
    def setUp(self):
        self.sandbox = WineSandbox()
        self.addCleanup(self.sandbox.close)
        self.server = UpdateServer(mode="404")
        self.addCleanup(self.server.close)

    def test_without_a_configuration_file_the_run_ends_at_once(self):
        code, out, err = self.sandbox.run(self.server.url)
        self.assertEqual(code, 3, err)
        self.assertIn("[ATTENZIONE] (!) Impossibile trovare il file di configurazione", err)
        self.assertFalse(os.path.exists(self.sandbox.native(PROFILE + "\\QdLOG")))
        self.assertEqual(self.server.paths, [])

    def test_nothing_installed_logs_the_run_and_writes_the_settings_back(self):
        self.sandbox.write_ini()
        code, out, err = self.sandbox.run(self.server.url)
        self.assertEqual(code, 2, err)
        self.assertIn("no agg", err)
        ini = PROFILE + "\\cont.ini"
        self.assertEqual(self.sandbox.log_lines(),
                         ["Start applicazione - file ini: " + ini, "Verifica ambiente",
                          "Unità CD-ROM non esaminata: E:\\",
                          "Nessuna installazione trovata; unità cercate: C:\\ D:\\"]
                         + closing_lines(ini))
        # Written through the system's profile functions and read back by our rules.
        self.assertEqual(self.sandbox.ini_value("MAIN", "PATHLOG"), PROFILE + "\\QdLOG\\")
        self.assertEqual(self.sandbox.ini_value("MAIN", "PATHLOGPERS"), PROFILE + "\\QdLOG\\")
        self.assertEqual(self.sandbox.ini_value("LIROX", "TIPODB"), "ACCESS2000")
        self.assertEqual(self.server.paths, [])

    def test_command_line_names_the_configuration_file(self):
        # The raw command line after the program name, quotes taken out;
        # the option is no part of the path wherever it stands.
        cases = [
            (["--headless", "C:\\mia cartella\\cont.ini"], "C:\\mia cartella\\cont.ini"),
            (["C:\\mia cartella\\cont.ini", "--headless"], "C:\\mia cartella\\cont.ini"),
            (["--headless", "D:\\Conf\\CONT.INI"], "D:\\Conf\\CONT.INI"),
        ]
        self.sandbox.write_ini("C:\\mia cartella\\cont.ini")
        self.sandbox.write_ini("D:\\conf\\cont.ini")
        for arguments, ini in cases:
            with self.subTest(arguments=arguments):
                if os.path.exists(self.sandbox.log_path()):
                    os.remove(self.sandbox.log_path())
                code, out, err = self.sandbox.run(self.server.url, arguments)
                self.assertEqual(code, 2, err)
                self.assertEqual(self.sandbox.log_lines()[0], "Start applicazione - file ini: " + ini)

    def test_download_reaches_the_loopback_server_and_reads_its_status(self):
        self.sandbox.write_ini()
        self.sandbox.install("D:\\Programmi\\VUVidedi")
        # A body cut short is no package either: nothing is unpacked or installed.
        # The pauses between its requests shortened (their length is not
        # what is shown here): 11.5 s as built.
        for mode in ("404", "500", "cut"):
            with self.subTest(mode=mode), \
                    unittest.mock.patch.dict(os.environ, {"QDLULIR_RETRY_PAUSE_MS": "20"}):
                server = UpdateServer(mode=mode)
                self.addCleanup(server.close)
                code, out, err = self.sandbox.run(server.url)
                self.assertEqual(code, 5, err)
                # A cut body is asked for again, as often as allowed, before it fails.
                self.assertEqual(server.paths, [PACKAGE_PATH] * (6 if mode == "cut" else 1))
                self.assertIn("Scarica da: " + server.url, self.sandbox.log_lines())
                self.assertIn("Aggiornamento non disponibile;", out)
                self.assertEqual(self.sandbox.read("D:\\Programmi\\VUVidedi\\VUVidedi.exe"),
                                 b"MZ vecchio")


class ConsoleText(unittest.TestCase):
    """What the program writes for a person: characters on a console, UTF-8
    bytes with bare line feeds and no byte-order mark in a pipe."""

    def test_help_on_a_console_and_in_a_pipe(self):
        box = WineSandbox()
        self.addCleanup(box.close)
        program = box.place_tool()
        env = box.environment("http://127.0.0.1:9/")
        code, screen = console_screen(["wine", program, "--help"], cwd=box.native("C:\\"),
                                      env=env)
        self.assertEqual(code, 0, screen)
        for shown in ("le installazioni hanno già", "tabella delle unità"):
            self.assertIn(shown, screen)
        piped = subprocess.run(["wine", program, "--help"], cwd=box.native("C:\\"),
                               env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=120)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        out = piped.stdout
        self.assertTrue(out.startswith(b"Uso: qdlulir"), out[:20])
        self.assertIn("VUVidedi sulle unità\n".encode("utf-8"), out)
        self.assertNotIn(b"\r", out)


class DriveSearch(unittest.TestCase):
    """Where the installation is, and whether the search finds it: found
    runs go on to the download (exit 5 with a 404 server), others end with
    "no agg" (exit 2)."""

    def test_drive_search_cases(self):
        cases = [
            ("on D:", ["D:\\Programmi\\VUVidedi"], True, 5),
            ("only on the CD-ROM drive", ["E:\\VUVidedi"], True, 2),
            ("on E: when it is no CD-ROM", ["E:\\VUVidedi"], False, 5),
            ("deep on C:, name in capitals", ["C:\\a\\b\\c\\VUVIDEDI"], True, 5),
            ("in a hidden folder only", ["D:\\nascosta\\VUVidedi"], True, 2),
        ]
        for name, folders, cdrom, expected in cases:
            with self.subTest(name):
                sandbox = WineSandbox(cdrom=cdrom)
                self.addCleanup(sandbox.close)
                server = UpdateServer(mode="404")
                self.addCleanup(server.close)
                sandbox.write_ini()
                for folder in folders:
                    sandbox.install(folder)
                if name == "in a hidden folder only":
                    # Wine keeps DOS attributes in this extended attribute.
                    os.setxattr(sandbox.native("D:\\nascosta"), "user.DOSATTRIB", b"0x2")
                code, out, err = sandbox.run(server.url)
                self.assertEqual(code, expected, err)
                self.assertEqual(len(server.paths), 1 if expected == 5 else 0)


def start_xvfb():
    """A private Xvfb on the first display number from :91 that it could take
    for itself (another test may be starting one at the same moment): the
    process and its display, once it accepts connections."""
    for number in range(91, 200):
        lock, listening = "/tmp/.X%d-lock" % number, "/tmp/.X11-unix/X%d" % number
        if os.path.exists(lock) or os.path.exists(listening):
            continue
        # -noreset: a server that resets when its last client (xdotool,
        # polling) leaves drops a connection that arrives meanwhile, and Wine
        # would start without a display.
        process = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1024x768x24",
                                    "-nolisten", "tcp", "-noreset"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)

        def holder():
            try:
                with open(lock) as text:
                    return int(text.read().strip() or 0)
            except (OSError, ValueError):
                return 0

        # Xvfb takes the lock file for itself, or ends when another server has it.
        sandbox.wait_for(lambda: process.poll() is not None or
                         (holder() == process.pid and os.path.exists(listening)), 10)
        if process.poll() is None and holder() == process.pid and os.path.exists(listening):
            return process, ":%d" % number
        process.kill()
        process.wait()
    raise RuntimeError("no free X display number")


def capture(window, display):
    """The window's pixels: (width, height, rgb bytes)."""
    env = dict(os.environ, DISPLAY=display)
    png = subprocess.run(["import", "-window", window, "png:-"], env=env, check=True,
                         capture_output=True, timeout=30).stdout
    size = subprocess.run(["identify", "-format", "%w %h", "png:-"], input=png, check=True,
                          capture_output=True, timeout=30).stdout.split()
    rgb = subprocess.run(["convert", "png:-", "-depth", "8", "rgb:-"], input=png, check=True,
                         capture_output=True, timeout=30).stdout
    return int(size[0]), int(size[1]), rgb, png


def pixel(image, x, y):
    width, _, rgb, _ = image
    at = (y * width + x) * 3
    return tuple(rgb[at:at + 3])


def count_colour(image, colour, left, top, width, height):
    return sum(1 for y in range(top, top + height) for x in range(left, left + width)
               if pixel(image, x, y) == colour)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool") and shutil.which("import"),
                     "needs Xvfb, xdotool and ImageMagick")
class Window(unittest.TestCase):
    def setUp(self):
        self.xvfb, self.display = start_xvfb()
        self.addCleanup(self.stop_xvfb)
        self.sandbox = WineSandbox()
        self.addCleanup(self.sandbox.close)
        self.server = UpdateServer(mode="404")
        self.addCleanup(self.server.close)

    def stop_xvfb(self):
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)

    def xdotool(self, *arguments):
        env = dict(os.environ, DISPLAY=self.display)
        return subprocess.run(["xdotool"] + list(arguments), env=env, capture_output=True,
                              text=True, timeout=30).stdout.split()

    def click(self, x, y):
        # Wine takes a click only with the pointer resting before it.
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.3)
        self.xdotool("mousedown", "1")
        time.sleep(0.1)
        self.xdotool("mouseup", "1")

    def geometry(self, window):
        values = dict(line.split("=", 1) for line in
                      self.xdotool("getwindowgeometry", "--shell", window))
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def assert_uscita_stops_the_transfer(self, process, form, in_tool_folder, lines_before=()):
        """Clicks the exit button of the window `form` while a transfer runs:
        the run ends at once with exit 7, its log with `lines_before` and the
        lines of the stop, and nothing left in the profile's QDtemp."""
        self.assertIsNone(process.poll())
        x, y, _, _ = self.geometry(form)
        clicked = datetime.datetime.now()
        self.click(x + 320 + 54, y + 252 + 14)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 7)
        expected = list(lines_before) + ["Premuto esci: %s" % in_tool_folder,
                                         "Scarico interrotto: premuto esci"]
        expected += closing_lines(PROFILE + "\\cont.ini")[1:]
        self.assertEqual(self.sandbox.log_lines()[-len(expected):], expected)
        # The run ends within a second of the click: its last log line, by
        # the same clock. The click itself rests the pointer 0.4 s before the
        # button goes down; Wine then takes a few seconds of its own to end
        # a windowed process, as after any click on "Uscita".
        with open(self.sandbox.log_path(), "rb") as log:
            stamp = log.read().decode("cp1252").splitlines()[-1][:12]
        ended = clicked.replace(hour=int(stamp[0:2]), minute=int(stamp[3:5]),
                                second=int(stamp[6:8]), microsecond=int(stamp[9:12]) * 1000)
        self.assertLess((ended - clicked).total_seconds(), 1.4)
        self.assertEqual(os.listdir(self.sandbox.native(PROFILE + "\\QDtemp")), [])

    def test_window_layout_message_box_and_exit_button(self):
        self.sandbox.write_ini()  # nothing installed: the "no agg" box comes up
        process = self.sandbox.start(self.server.url, arguments=(), display=self.display)
        self.addCleanup(lambda: process.poll() is None and process.kill())

        form = wait_for(lambda: self.xdotool("search", "--name", "^Form1$"), 60)
        self.assertTrue(form, "the window did not appear")
        form = form[0]
        box = wait_for(lambda: self.xdotool("search", "--name", "^qdLuLir$"), 60)
        self.assertTrue(box, "the message box did not appear")
        x, y, width, height = self.geometry(form)
        self.assertEqual((width, height), (449, 296))

        # While the box is open the stage-1 animation runs: the status line
        # gets light grey text on the dark background.
        def status_line_drawn():
            image = capture(form, self.display)
            return count_colour(image, LABEL_TEXT, 68, 112, 40, 30) > 20 and image
        image = wait_for(status_line_drawn, 15, step=0.5)
        self.assertTrue(image, "the status line never showed")
        self.assertEqual(image[:2], (449, 296))
        for corner in ((2, 2), (446, 2), (2, 293), (10, 200)):
            self.assertEqual(pixel(image, *corner), BACKGROUND, corner)
        # "VuvIdedi" and "Live Update" in light grey, with nothing lighter
        # than the text around them (no label background of their own).
        self.assertGreater(count_colour(image, LABEL_TEXT, 20, 4, 189, 41), 100)
        self.assertGreater(count_colour(image, LABEL_TEXT, 20, 48, 121, 29), 50)
        self.assertEqual(pixel(image, 20 + 188, 4 + 40), BACKGROUND)
        # The button is no dark-grey area.
        self.assertLess(count_colour(image, BACKGROUND, 320, 252, 109, 29), 109 * 29 // 4)

        # OK closes the box; then "Uscita" ends the run.
        bx, by, bwidth, bheight = self.geometry(box[0])
        self.xdotool("windowfocus", box[0])
        self.xdotool("key", "--window", box[0], "Return")
        if not wait_for(lambda: not self.xdotool("search", "--name", "^qdLuLir$"), 5):
            self.click(bx + bwidth // 2, by + bheight - 20)
        self.assertTrue(wait_for(lambda: not self.xdotool("search", "--name", "^qdLuLir$"), 15),
                        "the message box did not close")
        self.assertIsNone(process.poll())
        self.click(x + 320 + 54, y + 252 + 14)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 2)
        ini = PROFILE + "\\cont.ini"
        self.assertEqual(self.sandbox.log_lines()[-3:], closing_lines(ini))

    def serve_slowly(self, megabytes):
        """A body of `megabytes` MB that is no archive, served at 2 MB/s at
        the package's path; its URL."""
        served = tempfile.mkdtemp(prefix="qdlulir-served-")
        self.addCleanup(shutil.rmtree, served, True)
        os.makedirs(os.path.join(served, "trvcont"))
        with open(os.path.join(served, "trvcont", "VUVidedi.zip"), "wb") as package:
            package.write(b"P" * (megabytes << 20))
        server = LoopbackServer(root=served).start()
        self.addCleanup(server.close)
        return server.url("/rate%s?kbps=2000" % PACKAGE_PATH)

    def partial_package(self):
        """The partial package file once it has some bytes, else None."""
        for root, _, names in os.walk(self.sandbox.native(PROFILE + "\\QDtemp")):
            for name in names:
                path = os.path.join(root, name)
                if name.endswith(".part") and os.path.getsize(path):
                    return path
        return None

    def test_window_answers_during_the_whole_download(self):
        # 30 MB at 2 MB/s. From the window's first appearance to the outcome,
        # a probe sends it a message every 100 ms, as the system does to
        # tell a hung window, and reads its status line.
        url = self.serve_slowly(30)
        # On a drive of the prefix: with 32-bit Wine installed, `wine` starts a
        # 64-bit program through the shell, which finds no file elsewhere.
        probe = os.path.join(self.sandbox.native("C:\\probe"), "window_probe.exe")
        os.makedirs(os.path.dirname(probe))
        wine_prefix.cross_build(probe, ["probe/window_probe.c"])
        self.sandbox.write_ini()
        self.sandbox.install("C:\\strumenti")  # beside the tool: no drive search
        process = self.sandbox.start(url, arguments=(), display=self.display)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        watcher = subprocess.Popen(["wine", probe, "60", "Aggiornamento non disponibile"],
                                   cwd=self.sandbox.native("C:\\"),
                                   env=self.sandbox.environment(url, self.display),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(lambda: watcher.poll() is None and watcher.kill())
        figures = dict(line.split() for line in watcher.communicate(timeout=120)[0].splitlines())
        self.assertEqual(figures["found"], "1")
        # The body is no archive: the run ends as "not available", no box.
        self.assertEqual(figures["final"], "1", figures)
        lines = self.sandbox.log_lines()
        self.assertIn("Scarico riuscito ", lines)
        self.assertGreater(int(figures["probes"]), 60)  # 15 s at about 100 ms each
        self.assertEqual(figures["unanswered"], "0")
        self.assertLess(int(figures["slowest_ms"]), 1000)
        self.assertGreater(int(figures["changes"]), 10)
        self.assertLessEqual(int(figures["longest_still_ms"]), 1500)
        form = self.xdotool("search", "--name", "^Form1$")
        x, y, _, _ = self.geometry(form[0])
        self.click(x + 320 + 54, y + 252 + 14)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 6)

    def test_uscita_during_the_download_stops_it_within_a_second(self):
        url = self.serve_slowly(30)
        self.sandbox.write_ini()
        self.sandbox.install("C:\\strumenti")
        process = self.sandbox.start(url, arguments=(), display=self.display)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        form = wait_for(lambda: self.xdotool("search", "--name", "^Form1$"), 60)
        self.assertTrue(form, "the window did not appear")
        partial = wait_for(self.partial_package, 60, step=0.1)
        self.assertTrue(partial, "the download never started")
        time.sleep(2)
        self.assert_uscita_stops_the_transfer(process, form[0], True)
        self.assertFalse(os.path.exists(partial))

    @unittest.skipUnless(os.path.isfile(os.path.join(signed_test.KEYED_BIN_DIR, "qdLuLir.exe")),
                         "the keyed Windows build is missing")
    def test_uscita_while_the_signature_trickles_stops_it_within_a_second(self):
        # The keyed build: the signature, asked for first, comes at a byte a
        # second after its first 8 bytes. The button is clicked while it
        # arrives; nothing is installed and nothing is left behind.
        # (The installation is not the tool's own folder: "Premuto esci: False".)
        self.server.mode = "ok"
        self.server.signature = signed_test.sign(self.server.package)
        self.server.signature_drip = 1
        asked = threading.Event()
        self.server.before_signature = asked.set
        self.sandbox.write_ini()
        self.sandbox.install("C:\\app")
        process = self.sandbox.start(self.server.url, arguments=(), display=self.display,
                                     bin_dir=signed_test.KEYED_BIN_DIR)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        form = wait_for(lambda: self.xdotool("search", "--name", "^Form1$"), 60)
        self.assertTrue(form, "the window did not appear")
        self.assertTrue(asked.wait(60), "the signature was never asked for")
        # Into the trickle: its first bytes are in, the rest is on its way.
        time.sleep(0.5)
        self.assert_uscita_stops_the_transfer(process, form[0], False)
        # The office folder asks for the signature before the package.
        lines = self.sandbox.log_lines()
        stop = lines.index("Premuto esci: False")
        self.assertEqual(lines[stop - 2], "Scarica da: " + self.server.url)
        self.assertTrue(lines[stop - 1].startswith("Scarica a: " + PROFILE + "\\QDtemp\\"),
                        lines[stop - 1])
        self.assertEqual(self.server.paths, [sandbox.PACKAGE_PATH + ".sig"])
        self.assertEqual(self.sandbox.read("C:\\app\\VUVidedi.exe"), b"MZ vecchio")
        self.assertEqual(os.listdir(self.sandbox.native("C:\\app")), ["VUVidedi.exe"])

    def test_exit_button_during_the_drive_search_ends_the_run(self):
        # A drive large enough that the search is still running when the
        # button is pressed; the press is handled inside the search's yields.
        for folder in range(400):
            path = self.sandbox.native("D:\\albero\\c%03d" % folder)
            os.makedirs(path)
            for name in range(200):
                open(os.path.join(path, "f%03d.txt" % name), "wb").close()
        self.sandbox.write_ini()
        process = self.sandbox.start(self.server.url, arguments=(), display=self.display)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        form = wait_for(lambda: self.xdotool("search", "--name", "^Form1$"), 60)
        self.assertTrue(form, "the window did not appear")
        x, y, _, _ = self.geometry(form[0])
        self.click(x + 320 + 54, y + 252 + 14)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, 7)
        ini = PROFILE + "\\cont.ini"
        # Nothing after the search: no box, no download.
        self.assertEqual(self.sandbox.log_lines(),
                         ["Start applicazione - file ini: " + ini, "Verifica ambiente",
                          "Unità CD-ROM non esaminata: E:\\"]
                         + closing_lines(ini))
        self.assertEqual(self.server.paths, [])


if __name__ == "__main__":
    unittest.main()
