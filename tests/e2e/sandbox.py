"""A sandbox for whole runs of the built program: drives, a profile with
cont.ini, installed copies of the application, its database, and an update
server on 127.0.0.1 that serves a package made at test time."""

import datetime
import email.utils
import hashlib
import io
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support_lib"))
from http_server import Content, LoopbackServer  # noqa: E402

BIN_DIR = os.environ.get("QDLULIR_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
# "wine" runs the Windows build (qdLuLir.exe) under Wine; empty runs the Linux one.
RUNNER = os.environ.get("QDLULIR_E2E_RUNNER", "")
PACKAGE_PATH = "/trvcont/VUVidedi.zip"


def tool_file_names():
    if RUNNER == "wine":
        return "qdLuLir.exe", "vbuzip10.dll"
    return "qdlulir", "vbuzip10.so"


def make_package(entries, compression=zipfile.ZIP_DEFLATED):
    """A ZIP archive in memory from {name: bytes}; ZIP_STORED makes a large
    one quickly."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def default_package():
    return make_package({
        "VUVidedi.exe": b"MZ nuovo VUVidedi " * 100,
        "qdLuLir.exe": b"MZ nuovo qdLuLir " * 100,
        "RoDudaZu.exe": b"MZ nuovo RoDudaZu " * 100,
        "STRUTOX.DAT": b"strutture nuove",
        "tabelix.dat": b"tabelle nuove",
        "altro.dat": b"non copiato",
        "leggimi.txt": b"note",
    })


class UpdateServer:
    """Serves the package at PACKAGE_PATH. `mode`: "ok", "404", "500",
    "empty", "cut" (the connection drops in the middle of the body),
    "trickle" (100 MB announced, half the package at once, silence for
    `trickle_silence` seconds, then 2 bytes a second), "endless" (no length,
    bytes until the client leaves), "dribble" (the package's length
    announced, then `dribble_rate` bytes a second), "announce" (100 MB
    announced, then nothing), "redirect" (302 to `location`). `rate` (bytes per second),
    when set, paces the package's body. With `tls` (certificate and key
    files) it speaks HTTPS. `signature` (bytes), when set, is served beside
    it at PACKAGE_PATH + ".sig" with `signature_status`; unset, that path
    answers 404. `before_signature`, when set, is called before the
    signature is sent; `signature_drip` (bytes a second), when set, sends
    its first 8 bytes at once and the rest at that pace.
    The package carries the validators named in `validators` (an ETag made
    from its content, a Last-Modified a minute later for each new package)
    and gets 304 with no body when a request's conditions still match.
    `sent` lists [path, status, bytes sent: status line, headers and body]
    for every answer; `paths` the paths asked for."""

    def __init__(self, tls=None, mode="ok"):
        self.package = default_package()
        self.mode = mode
        self.rate = None
        self.trickle_silence = 20
        self.dribble_rate = 1229
        self.signature = None
        self.signature_status = 200
        self.before_signature = None
        self.signature_drip = 0
        self.location = ""
        self.validators = ("etag", "last-modified")
        self.package_times = {}
        self.httpd = LoopbackServer(tls=tls, answer=self.answer).start()
        self.url = self.httpd.url(PACKAGE_PATH)

    @property
    def sent(self):
        return self.httpd.answers

    @property
    def paths(self):
        return [path for path, _, _ in list(self.sent)]

    @property
    def requests(self):
        return len(self.sent)

    def answer(self, request):
        if request.path == PACKAGE_PATH + ".sig" and self.signature is not None:
            if self.before_signature:
                self.before_signature()
            if self.signature_drip:
                request.send_stalling(Content(self.signature), 8, 0, drip=self.signature_drip)
            else:
                request.send_content(Content(self.signature), status=self.signature_status)
        elif self.mode == "redirect":
            request.send_redirect(self.location)
        elif self.mode in ("404", "500") or request.path != PACKAGE_PATH:
            request.send_text(500 if self.mode == "500" else 404, "<html>errore</html>",
                              content_type="text/html")
        elif self.mode == "endless":
            request.send_endless()
        else:
            data = b"" if self.mode == "empty" else self.package
            package = Content(data, validators=self.validators_of(data),
                              content_type="application/zip")
            if self.mode == "announce":
                request.send_stalling(package, 0, 0, length=100000000)
            elif self.mode == "trickle":
                request.send_stalling(package, len(data) // 2, self.trickle_silence, drip=2,
                                      length=100000000)
            elif self.mode == "dribble":
                request.send_stalling(package, 0, 0, drip=self.dribble_rate)
            elif self.mode == "cut":
                request.send_cut(package)
            else:
                request.send_content(package, rate=self.rate or 0)
        return True

    def validators_of(self, body):
        digest = hashlib.sha256(body).hexdigest()
        # Each new package is a minute newer than the one before.
        when = self.package_times.setdefault(digest, 1_800_000_000 + 60 * len(self.package_times))
        validators = []
        if "etag" in self.validators:
            validators.append(("ETag", '"%s"' % digest[:16]))
        if "last-modified" in self.validators:
            validators.append(("Last-Modified", email.utils.formatdate(when, usegmt=True)))
        return validators

    def close(self):
        self.httpd.close()

    def package_answers(self):
        """(status, bytes sent) of each answer for the package itself."""
        return [(status, size) for path, status, size in list(self.sent) if path == PACKAGE_PATH]


def wait_for(condition, seconds, step=0.01):
    """Polls `condition` every `step` seconds for up to `seconds`; returns its
    first true value, or its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def sigterm_ends_the_run_at_once(test, box, process, closing_from=None):
    """Sends SIGTERM to `process`, a run of `box` that waits for something:
    checks that it ends "Aggiornamento interrotto.", exit status 7, within a
    second by the log's own clock, and that its log ends with the exit
    button's lines. `closing_from`: the lines expected before those (after
    the last one before the wait). Gives the run's log lines."""
    sent = datetime.datetime.now()
    process.send_signal(signal.SIGTERM)
    out, err = (text.decode() for text in process.communicate(timeout=30))
    test.assertEqual(process.returncode, 7, err)
    test.assertLess(box.seconds_to_last_line(sent), 1.0)
    test.assertIn("Aggiornamento interrotto.", out)
    lines = box.log_lines()
    closing = list(closing_from or []) + [
        "uscita qdlulir", "Stop applicazione ....- file ini: C:\\Users\\anna\\cont.ini"]
    test.assertEqual(lines[-len(closing):], closing)
    return lines


def gated(command, gate):
    """`command`, begun only once the file `gate` exists (None: at once)."""
    if gate is None:
        return command
    return ["sh", "-c", 'while [ ! -e "$0" ]; do sleep 0.005; done; exec "$@"', gate] + command


def make_certificate(folder):
    """A certificate for 127.0.0.1 and its key, made with openssl."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    return cert, key


# Sockets that keep the ports of closed_port_url bound.
_closed_ports = []


def closed_port_url():
    """A URL on 127.0.0.1 where nothing answers: its port stays bound, never
    listening, as long as this process lives, so connections to it are
    refused and no server (of a test running beside this one) is given it."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    _closed_ports.append(probe)
    return "http://127.0.0.1:%d%s" % (probe.getsockname()[1], PACKAGE_PATH)


class Sandbox:
    """Drives C: and D: (and E:, a CD-ROM) in a temporary folder; the profile
    C:\\Users\\anna with cont.ini; the database in C:\\dati."""

    def __init__(self, bin_dir=None):
        self.bin_dir = bin_dir or BIN_DIR  # where the program to run is built
        self.root = tempfile.mkdtemp(prefix="qdlulir-e2e-")
        for drive in ("c", "d", "e"):
            os.makedirs(self.native(drive.upper() + ":\\"), exist_ok=True)
        self.profile = "anna"
        os.makedirs(self.native("C:\\Users\\anna"))
        os.makedirs(self.native("C:\\dati"))
        self.tool_folder = "C:\\strumenti"
        os.makedirs(self.native(self.tool_folder))
        self.installed = []  # what install() made, folders with their final "\\"
        self.cdrom = True
        self.extra_environment = {}
        self.ini = {"LIROX": {"PATHDB": "C:\\dati\\", "DB": "vuvidedi", "TIPODB": "ACCESS2000"}}
        self.ini_encoding = "utf-8"  # "cp1252": as Windows writes it
        self.make_database()

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def native(self, windows_path):
        drive, rest = windows_path[0].lower(), windows_path[2:]
        parts = [p for p in rest.replace("\\", "/").split("/") if p]
        return os.path.join(self.root, drive, *parts)

    def drives_variable(self):
        table = "C=%s;D=%s" % (self.native("C:\\"), self.native("D:\\"))
        if self.cdrom:
            table += ";E=%s:cdrom" % self.native("E:\\")
        return table

    def install(self, folder, with_tool=False):
        """An installed copy of the application in `folder` (Windows form)."""
        native = self.native(folder)
        os.makedirs(native, exist_ok=True)
        for name, data in (("VUVidedi.exe", b"MZ vecchio VUVidedi"),
                           ("RoDudaZu.exe", b"MZ vecchio RoDudaZu"),
                           ("qdLuLir.exe", b"MZ vecchio qdLuLir")):
            with open(os.path.join(native, name), "wb") as out:
                out.write(data)
        if with_tool:
            self.tool_folder = folder
        if folder + "\\" not in self.installed:
            self.installed.append(folder + "\\")
        return native

    def search_lines(self, *found):
        """What the installation check logs after "Verifica ambiente". Beside
        the tool: its folder. Otherwise the CD-ROM drive passed over, then
        each installation found in search order, a folder before the ones
        below it; by default those install() made, but on the CD-ROM drive."""
        tool = self.tool_folder + "\\"
        if not found and tool in self.installed:
            return ["Installazione trovata: " + tool]
        if not found:
            found = sorted((f for f in self.installed if not (self.cdrom and f.startswith("E:"))),
                           key=lambda folder: folder.upper().split("\\"))
        return ((["Unità CD-ROM non esaminata: E:\\"] if self.cdrom else [])
                + ["Installazione trovata: " + folder for folder in found])

    def without_search(self, lines, *found):
        """One run's log lines without the installation check's, once they
        are checked to be search_lines(*found)."""
        at = lines.index("Verifica ambiente") + 1
        search = self.search_lines(*found)
        assert lines[at:at + len(search)] == search, (lines[at:at + len(search) + 1], search)
        return lines[:at] + lines[at + len(search):]

    def make_database(self, with_table=False, with_index=False, name="vuvidedi.MDB"):
        path = os.path.join(self.native("C:\\dati"), name)
        if os.path.exists(path):
            os.remove(path)
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE ARTICOLI_TEMP (SIGLA CHAR(3), PRODOTTO CHAR(16), DESCRIZIONE CHAR(40))")
        db.execute("INSERT INTO ARTICOLI_TEMP VALUES ('AB', 'P001', 'prova')")
        if with_table:
            db.execute("CREATE TABLE ARTICOLI_IMM (SIGLA CHAR(3) NOT NULL, PRODOTTO CHAR(16) NOT NULL, "
                       "TIPO CHAR(10) NOT NULL, LINGUA CHAR(10) NOT NULL, URL CHAR(255), "
                       "PRIMARY KEY (SIGLA, PRODOTTO, TIPO, LINGUA))")
        if with_index:
            db.execute("CREATE INDEX prod ON ARTICOLI_TEMP (PRODOTTO, SIGLA)")
        db.commit()
        db.close()
        return path

    def database_schema(self, name="vuvidedi.MDB"):
        db = sqlite3.connect(os.path.join(self.native("C:\\dati"), name))
        try:
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
            index_columns = [row[2] for row in db.execute("PRAGMA index_info(prod)")]
            imm_columns = [(row[1], row[2], row[3], row[5]) for row in db.execute("PRAGMA table_info(ARTICOLI_IMM)")]
        finally:
            db.close()
        return tables, index_columns, imm_columns

    def profile_folder(self, profile=None):
        return "C:\\Users\\" + (profile or self.profile)

    def write_ini(self, profile=None):
        lines = []
        for section, keys in self.ini.items():
            lines.append("[%s]" % section)
            lines.extend("%s=%s" % item for item in keys.items())
        folder = self.native(self.profile_folder(profile))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "cont.ini"), "wb") as out:
            out.write(("\r\n".join(lines) + "\r\n").encode(self.ini_encoding))

    def place_tool(self):
        """Copies the built program and its unzip library into the tool folder."""
        program, library = tool_file_names()
        target = self.native(self.tool_folder)
        os.makedirs(target, exist_ok=True)
        for name in (program, library):
            shutil.copy2(os.path.join(self.bin_dir, name), os.path.join(target, name))
        return os.path.join(target, program)

    def environment(self, url, keep_display=False, profile=None):
        env = dict(os.environ, **self.extra_environment)
        if not keep_display:
            env.pop("DISPLAY", None)
        env["QDLULIR_DRIVES"] = self.drives_variable()
        env["USERPROFILE"] = self.profile_folder(profile)
        env["QDLULIR_UPDATE_URL"] = url
        return env

    def start(self, url, extra_args=(), headless=True, capture=True, profile=None, env=None,
              prepare=True, gate=None):
        """Starts one run (headless unless asked otherwise) from `profile`
        (the sandbox's own by default), with `env` added to its environment;
        returns the process. `prepare`: write cont.ini and copy the built
        program in first (never while other runs may be reading them).
        `gate`: a path; the program begins only once a file is there, so that
        runs started one after the other begin together."""
        if prepare:
            self.write_ini(profile)
        program = self.place_tool() if prepare else self.tool_path()
        command = [program] + (["--headless"] if headless else []) + list(extra_args)
        if RUNNER == "wine":
            command = ["wine"] + command
        pipe = subprocess.PIPE if capture else None
        environment = self.environment(url, keep_display=not headless, profile=profile)
        environment.update(env or {})
        return subprocess.Popen(gated(command, gate), env=environment,
                                stdin=subprocess.DEVNULL, stdout=pipe, stderr=pipe)

    def tool_path(self):
        return os.path.join(self.native(self.tool_folder), tool_file_names()[0])

    def run(self, url, extra_args=(), timeout=120, profile=None):
        process = self.start(url, extra_args, profile=profile)
        out, err = process.communicate(timeout=timeout)
        if process.returncode == 2 and self.installed or process.returncode < 0:
            self.show_log_tail(process.returncode, profile)
        return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def show_log_tail(self, status, profile=None, lines=25):
        """The end of the run's log on the test's standard error: a run that
        found no installation where one is, or that died of a signal, is a
        fault whose cause only the log may tell. Seen only when the test
        fails (the suite shows a test's output then)."""
        path = self.log_path(profile)
        if not os.path.exists(path):
            print("run ended %d, no log at %s" % (status, path), file=sys.stderr)
            return
        with open(path, "rb") as log:
            tail = log.read().decode("cp1252" if RUNNER == "wine" else "utf-8", "replace")
        print("run ended %d; the log's last lines:" % status, file=sys.stderr)
        print("\n".join(tail.splitlines()[-lines:]), file=sys.stderr)

    def log_path(self, profile=None):
        today = datetime.date.today().strftime("%Y%m%d")
        return self.native(self.profile_folder(profile) + "\\QdLOG\\QdLuLir_%s.LOG" % today)

    def log_lines(self, profile=None):
        """The run log's messages, time stamps removed."""
        with open(self.log_path(profile), "rb") as log:
            # The log is in the system's code page: UTF-8 on Linux, Windows-1252
            # with the usual settings on Windows.
            content = log.read().decode("cp1252" if RUNNER == "wine" else "utf-8", "replace")
        assert content.endswith("\r\n"), content[-40:]
        lines = content[:-2].split("\r\n")
        # Paths are logged in drive form: never the sandbox's host folder, in
        # either spelling (a host path a library reported would show it).
        host_forms = (self.root, self.root.replace("/", "\\"))
        for line in lines:
            assert len(line) >= 13 and line[2] == ":" and line[8] == ":" and line[12] == " ", line
            assert not any(form in line for form in host_forms), line
        return [line[13:] for line in lines]

    def seconds_to_last_line(self, since, profile=None):
        """Seconds from `since` (a datetime.datetime.now() of the same day)
        to the log's last line, by the log's own clock: how long the run
        took to end, whatever the process's own teardown takes after."""
        with open(self.log_path(profile), "rb") as log:
            stamp = log.read().decode("utf-8", "replace").splitlines()[-1][:12]
        ended = since.replace(hour=int(stamp[0:2]), minute=int(stamp[3:5]), second=int(stamp[6:8]),
                              microsecond=int(stamp[9:12]) * 1000)
        return (ended - since).total_seconds()

    def read(self, windows_path):
        with open(self.native(windows_path), "rb") as data:
            return data.read()

    def exists(self, windows_path):
        return os.path.exists(self.native(windows_path))

    def temp_base(self, profile=None):
        return self.native(self.profile_folder(profile) + "\\QDtemp")
