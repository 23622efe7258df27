"""A sandbox for whole runs of the built program: drives, a profile with
cont.ini, installed copies of the application, its database, and an update
server on 127.0.0.1 that serves a package made at test time."""

import datetime
import email.utils
import hashlib
import http.server
import io
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support_lib"))
from http_server import not_modified  # noqa: E402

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
    "trickle" (100 MB announced, half the package at once, silence for 20 s,
    then 2 bytes a second), "endless" (no length, bytes until the client
    leaves), "announce" (100 MB announced, then nothing), "redirect" (302 to
    `location`). `rate` (bytes per second), when set, paces the
    package's body. With `tls` (certificate and key files) it speaks HTTPS.
    `signature` (bytes), when set, is served beside it at PACKAGE_PATH +
    ".sig" with `signature_status`; unset, that path answers 404.
    `before_signature`, when set, is called before the signature is sent.
    The package carries the validators named in `validators` (an ETag made
    from its content, a Last-Modified a minute later for each new package)
    and gets 304 with no body when a request's conditions still match.
    `sent` lists (path, status, bytes sent: status line, headers and body)
    for every answer."""

    def __init__(self, tls=None):
        self.package = default_package()
        self.mode = "ok"
        self.rate = None
        self.signature = None
        self.signature_status = 200
        self.before_signature = None
        self.location = ""
        self.requests = 0
        self.paths = []
        self.validators = ("etag", "last-modified")
        self.sent = []
        self.package_times = {}
        self.stopping = threading.Event()
        self.tls = tls
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                self.wfile = CountingWriter(self.wfile)

            def do_GET(self):
                self.wfile.count = 0
                self.status = None
                # Listed as the request arrives: the client may send the next
                # one before this thread has finished with the answer.
                entry = [self.path, None, 0]
                server.sent.append(entry)
                try:
                    self.answer()
                except (ConnectionError, TimeoutError):
                    pass  # the client gave up, as some scenarios want
                finally:
                    entry[1:] = [self.status, self.wfile.count]

            def send_response(self, code, message=None):
                self.status = code
                super().send_response(code, message)

            def answer(self):
                server.requests += 1
                server.paths.append(self.path)
                if self.path == PACKAGE_PATH + ".sig" and server.signature is not None:
                    if server.before_signature:
                        server.before_signature()
                    self.send_response(server.signature_status)
                    self.send_header("Content-Length", str(len(server.signature)))
                    self.end_headers()
                    self.wfile.write(server.signature)
                    return
                if server.mode == "redirect":
                    self.send_response(302)
                    self.send_header("Location", server.location)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if server.mode in ("404", "500") or self.path != PACKAGE_PATH:
                    code = 500 if server.mode == "500" else 404
                    body = b"<html>errore</html>"
                    self.send_response(code)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                if server.mode == "endless":
                    self.send_response(200)
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.close_connection = True
                    piece = b"z" * 65536
                    while not server.stopping.is_set():
                        self.wfile.write(piece)
                    return
                body = b"" if server.mode == "empty" else server.package
                validators = server.validators_of(body)
                if not_modified(validators, self.headers):
                    self.send_response(304)
                    for name, value in validators:
                        self.send_header(name, value)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/zip")
                length = 100000000 if server.mode in ("trickle", "announce") else len(body)
                self.send_header("Content-Length", str(length))
                for name, value in validators:
                    self.send_header(name, value)
                self.end_headers()
                if server.mode == "announce":
                    self.close_connection = True
                    return
                if server.mode == "trickle":
                    self.close_connection = True
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    server.stopping.wait(20)
                    while not server.stopping.wait(1):
                        self.wfile.write(b"zz")
                        self.wfile.flush()
                    return
                if server.mode == "cut":
                    self.wfile.write(body[: len(body) // 2])
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                if server.rate:
                    start = time.monotonic()
                    try:
                        for at in range(0, len(body), 65536):
                            self.wfile.write(body[at:at + 65536])
                            self.wfile.flush()
                            ahead = start + (at + 65536) / server.rate - time.monotonic()
                            if ahead > 0:
                                time.sleep(ahead)
                    except ConnectionError:
                        pass  # the client stopped the transfer
                    return
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls:
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        scheme = "https" if self.tls else "http"
        return "%s://127.0.0.1:%d%s" % (scheme, self.httpd.server_address[1], PACKAGE_PATH)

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
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()

    def package_answers(self):
        """(status, bytes sent) of each answer for the package itself."""
        return [(status, size) for path, status, size in list(self.sent) if path == PACKAGE_PATH]


class CountingWriter:
    """A response stream that counts the bytes written to it."""

    def __init__(self, raw):
        self.raw = raw
        self.count = 0

    def write(self, data):
        self.count += len(data)
        return self.raw.write(data)

    def flush(self):
        self.raw.flush()

    def close(self):
        self.raw.close()

    @property
    def closed(self):
        return self.raw.closed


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


def make_certificate(folder):
    """A certificate for 127.0.0.1 and its key, made with openssl."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def closed_port_url():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "http://127.0.0.1:%d%s" % (port, PACKAGE_PATH)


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
        return native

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
              prepare=True):
        """Starts one run (headless unless asked otherwise) from `profile`
        (the sandbox's own by default), with `env` added to its environment;
        returns the process. `prepare`: write cont.ini and copy the built
        program in first (never while other runs may be reading them)."""
        if prepare:
            self.write_ini(profile)
        program = self.place_tool() if prepare else self.tool_path()
        command = [program] + (["--headless"] if headless else []) + list(extra_args)
        if RUNNER == "wine":
            command = ["wine"] + command
        pipe = subprocess.PIPE if capture else None
        environment = self.environment(url, keep_display=not headless, profile=profile)
        environment.update(env or {})
        return subprocess.Popen(command, env=environment,
                                stdin=subprocess.DEVNULL, stdout=pipe, stderr=pipe)

    def tool_path(self):
        return os.path.join(self.native(self.tool_folder), tool_file_names()[0])

    def run(self, url, extra_args=(), timeout=120):
        process = self.start(url, extra_args)
        out, err = process.communicate(timeout=timeout)
        return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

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

    def read(self, windows_path):
        with open(self.native(windows_path), "rb") as data:
            return data.read()

    def exists(self, windows_path):
        return os.path.exists(self.native(windows_path))

    def temp_base(self, profile=None):
        return self.native(self.profile_folder(profile) + "\\QDtemp")
