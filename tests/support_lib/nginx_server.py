"""nginx (Debian's nginx-light) serving a folder on 127.0.0.1 for tests: one
foreground process, no master and no daemon, with a configuration generated
in a temporary folder of its own. It answers Range requests as vendors' static
servers do: several ranges in one multipart/byteranges answer.

    with NginxServer(root) as nginx:
        url = nginx.url("/trvcont/VUVidedi.zip")
        ...
        moved = sum(sent for _, _, sent in nginx.answers())
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

CONFIGURATION = """\
daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format counted '$request_uri $status $bytes_sent';
  access_log {folder}/access.log counted;
  client_body_temp_path {folder}/body;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    limit_rate {rate};
  }}
}}
"""


def available():
    return os.access(NGINX, os.X_OK)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class NginxServer:
    """`rate`: bytes a second each answer goes out at (0: at once), as over
    a link slower than loopback."""

    def __init__(self, root, rate=0):
        if not available():
            raise RuntimeError("nginx is missing: scripts/setup.sh installs nginx-light")
        self.folder = tempfile.mkdtemp(prefix="qdlulir-nginx-")
        self.process = None
        # A port found free may be taken before nginx binds it: then another.
        for _ in range(10):
            self.port = free_port()
            with open(os.path.join(self.folder, "nginx.conf"), "w") as conf:
                conf.write(CONFIGURATION.format(folder=self.folder, port=self.port,
                                                root=os.path.abspath(root), rate=int(rate)))
            self.process = subprocess.Popen(
                [NGINX, "-p", self.folder, "-e", os.path.join(self.folder, "error.log"),
                 "-c", os.path.join(self.folder, "nginx.conf")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self.wait_listening():
                return
            self.process.kill()
            self.process.wait()
            if "Address already in use" not in self.error_log():
                break
        log = self.error_log()
        self.close()
        raise RuntimeError("nginx did not start: " + log)

    def wait_listening(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def error_log(self):
        try:
            with open(os.path.join(self.folder, "error.log")) as log:
                return log.read()
        except OSError:
            return ""

    def answers(self):
        """[path, status, bytes sent: status line, headers and body] of each
        answer so far, in the order they ended."""
        try:
            with open(os.path.join(self.folder, "access.log")) as log:
                lines = log.read().splitlines()
        except OSError:
            return []
        return [[path, int(status), int(sent)]
                for path, status, sent in (line.rsplit(" ", 2) for line in lines)]

    def url(self, route):
        return "http://127.0.0.1:%d%s" % (self.port, route)

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
