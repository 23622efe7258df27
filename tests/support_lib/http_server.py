#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for tests, benchmarks and the demo.

It binds a free port (or --port), prints "PORT <n>" on its first line of
standard output, and serves until standard input closes, it gets SIGTERM, or
--lifetime seconds have passed.

Routes (GET only; HEAD answers the headers of the same route):
  /<path>                   a file below --root, with Content-Length, ETag and
                            Last-Modified; If-None-Match / If-Modified-Since
                            that still match get 304 with no body
  /<path>?validators=v      the same with only some validators: v is none,
                            etag or last-modified (the conditions follow them)
  /<path>?ranges=m          a Range header answered in manner m (default:
                            --ranges): "multipart" as nginx (206, several
                            ranges in one multipart/byteranges body), "single"
                            (206 for one range, 200 and the whole file for
                            several), "ignore" (200 and the whole file). An
                            If-Range that no longer matches gets the whole
                            file; a range past the end, 416
  /counters                 "requests <n>" and "sent <bytes>": what the server
                            answered before this request (status lines,
                            headers and bodies); ?reset=1 starts them again
  /status/<code>            that status with a short text body
  /empty                    200 with an empty body
  /cut/<path>               announces the whole file, sends the first half, closes
  /slow/<path>?delay=ms     the file in 1 KiB pieces with a pause between them
  /stall/<path>?seconds=s   the first KiB of the file, then silence (at most 60 s)
  /rate/<path>?kbps=n       the file at n kB/s (1000 bytes), in 64 KiB pieces;
                            with &nolength=1 without Content-Length, the end of
                            the body being the end of the connection
  /hang?seconds=s           no answer at all for s seconds (at most 60), then
                            the connection closes
  /redirect?to=<route>      302 to another route (or any absolute URL)
  /dribble?length=n&rate=r  announces n bytes, then sends r bytes a second
  /endless                  200 without a length, bytes until the client leaves

With --tls-cert and --tls-key it speaks HTTPS instead. With --kbps every
/<path> file goes out at that rate, as /rate/ sends it (a link slower than
loopback).
"""

import argparse
import email.utils
import http.server
import os
import signal
import sys
import threading
import time
import urllib.parse


def not_modified(validators, headers):
    """Whether a request's If-None-Match, or else its If-Modified-Since,
    still matches the (name, value) validators of what it asks for."""
    given = dict(validators)
    if_none_match = headers.get("If-None-Match")
    if if_none_match is not None:
        tags = [tag.strip() for tag in if_none_match.split(",")]
        return "ETag" in given and (given["ETag"] in tags or "*" in tags)
    if_modified_since = headers.get("If-Modified-Since")
    if if_modified_since is None or "Last-Modified" not in given:
        return False
    try:
        since = email.utils.parsedate_to_datetime(if_modified_since)
    except (TypeError, ValueError):
        return False
    return email.utils.parsedate_to_datetime(given["Last-Modified"]) <= since


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qdtest"

    def log_message(self, fmt, *args):  # keep test output quiet
        if self.server.verbose:
            super().log_message(fmt, *args)

    def setup(self):
        super().setup()
        self.wfile = CountingWriter(self.wfile, self.server)

    def do_HEAD(self):
        self.route(send_body=False)

    def do_GET(self):
        self.route(send_body=True)

    # Helpers.
    def file_path(self, relative):
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, urllib.parse.unquote(relative).lstrip("/")))
        if path != root and not path.startswith(root + os.sep):
            return None
        return path if os.path.isfile(path) else None

    def headers_for(self, status, length, content_type="application/octet-stream", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def text(self, status, body, extra=()):
        data = body.encode("utf-8")
        self.headers_for(status, len(data), "text/plain; charset=utf-8", extra)
        if self.command != "HEAD":
            self.wfile.write(data)

    def route(self, send_body):
        self.wfile.uncounted = False
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.split("/", 2)  # "", first, rest
        first = parts[1] if len(parts) > 1 else ""
        rest = parts[2] if len(parts) > 2 else ""

        if first == "counters":
            with self.server.count_lock:
                text = "requests %d\nsent %d\n" % (self.server.requests, self.server.sent)
                if query.get("reset", ["0"])[0] == "1":
                    self.server.requests = self.server.sent = 0
            # Not counted itself: a client may ask before and after a run.
            self.wfile.uncounted = True
            self.text(200, text)
            return
        with self.server.count_lock:
            self.server.requests += 1

        if first == "status" and rest.isdigit():
            code = int(rest)
            self.text(code, "status %d\n" % code)
            return
        if first == "empty":
            self.headers_for(200, 0)
            return
        if first == "dribble":
            length = int(query.get("length", ["100000000"])[0])
            rate = max(1, int(query.get("rate", ["2"])[0]))
            self.headers_for(200, length)
            if send_body:
                sent = 0
                while sent < length and not self.server.stopping.is_set():
                    piece = b"x" * min(rate, length - sent)
                    self.wfile.write(piece)
                    self.wfile.flush()
                    sent += len(piece)
                    self.server.stopping.wait(1.0)
                self.close_connection = True
            return
        if first == "endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            if send_body:
                piece = b"z" * 65536
                while not self.server.stopping.is_set():
                    self.wfile.write(piece)
            return
        if first == "hang":
            seconds = min(float(query.get("seconds", ["30"])[0]), 60.0)
            self.server.stopping.wait(seconds)
            self.close_connection = True
            return
        if first == "redirect":
            target = query.get("to", ["/"])[0]
            self.text(302, "moved\n", [("Location", target)])
            return

        special = first in ("cut", "slow", "stall", "rate")
        path = self.file_path(rest if special else url.path)
        if path is None:
            self.text(404, "not found\n")
            return
        size = os.path.getsize(path)
        validators = [] if special else self.validators_of(path, query)
        if validators and not_modified(validators, self.headers):
            self.send_response(304)
            for name, value in validators:
                self.send_header(name, value)
            self.end_headers()
            return
        ranges = query.get("ranges", [self.server.ranges])[0]
        if not special and ranges != "ignore" and self.headers.get("Range"):
            self.answer_ranges(path, size, validators, ranges == "multipart", send_body)
            return
        if first == "rate" and query.get("nolength", ["0"])[0] == "1":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
        else:
            self.headers_for(200, size, extra=validators)
        if not send_body:
            return
        with open(path, "rb") as body:
            if first == "cut":
                self.wfile.write(body.read(size // 2))
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
            elif first == "slow":
                delay = min(float(query.get("delay", ["20"])[0]), 1000.0) / 1000.0
                while True:
                    piece = body.read(1024)
                    if not piece:
                        break
                    self.wfile.write(piece)
                    self.wfile.flush()
                    time.sleep(delay)
            elif first == "rate":
                self.send_at_rate(body, float(query.get("kbps", ["1000"])[0]))
            elif first == "stall":
                self.wfile.write(body.read(1024))
                self.wfile.flush()
                seconds = min(float(query.get("seconds", ["30"])[0]), 60.0)
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline and not self.server.stopping.is_set():
                    time.sleep(0.05)
                self.close_connection = True
            elif self.server.kbps:
                self.send_at_rate(body, self.server.kbps)
            else:
                sent = self.connection.sendfile(body)
                self.wfile.count(sent)

    def answer_ranges(self, path, size, validators, multipart, send_body):
        """A request with a Range header: 206 with the ranges it asks for,
        200 with the whole file when it cannot have them that way, 416 when
        none lies within the file."""
        spans = parse_ranges(self.headers["Range"], size)
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range not in [value for _, value in validators
                                                     if not value.startswith("W/")]:
            spans = None  # the file changed since: the whole of it
        if spans == []:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if spans is None or (len(spans) > 1 and not multipart):
            self.headers_for(200, size, extra=validators)
            spans = [(0, size - 1)]
            parts = None
        elif len(spans) == 1:
            first, last = spans[0]
            self.headers_for(206, last - first + 1, extra=validators +
                             [("Content-Range", "bytes %d-%d/%d" % (first, last, size))])
            parts = None
        else:
            boundary = "qdtest%x" % (hash(self.headers["Range"]) & 0xFFFFFFFF)
            parts = [("\r\n--%s\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Range: bytes %d-%d/%d\r\n\r\n" % (boundary, first, last, size)
                      ).encode("ascii") for first, last in spans]
            closing = ("\r\n--%s--\r\n" % boundary).encode("ascii")
            length = sum(len(p) for p in parts) + sum(l - f + 1 for f, l in spans) + len(closing)
            self.headers_for(206, length, "multipart/byteranges; boundary=" + boundary,
                             validators)
        if not send_body:
            return
        with open(path, "rb") as body:
            for index, (first, last) in enumerate(spans):
                if parts is not None:
                    self.wfile.write(parts[index])
                body.seek(first)
                self.send_at_rate(body, self.server.kbps or 1e9, last - first + 1)
            if parts is not None:
                self.wfile.write(closing)

    def send_at_rate(self, body, kbps, length=None):
        """The rest of `body` (or its next `length` bytes), at no more than
        `kbps` thousand bytes a second."""
        rate = max(kbps, 1.0) * 1000.0
        start = time.monotonic()
        sent = 0
        while not self.server.stopping.is_set():
            piece = body.read(65536 if length is None else min(65536, length - sent))
            if not piece:
                break
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            ahead = start + sent / rate - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)

    def validators_of(self, path, query):
        """ETag and Last-Modified of a file, as static servers make them."""
        wanted = query.get("validators", ["etag,last-modified"])[0].split(",")
        stat = os.stat(path)
        validators = []
        if "etag" in wanted:
            validators.append(("ETag", '"%x-%x"' % (stat.st_size, stat.st_mtime_ns)))
        if "last-modified" in wanted:
            validators.append(("Last-Modified", email.utils.formatdate(int(stat.st_mtime), usegmt=True)))
        return validators

def parse_ranges(header, size):
    """The (first, last) byte spans a Range header asks for, in its order,
    each cut to a file of `size` bytes; [] when none lies within the file;
    None when the header is not a byte-range set (to be ignored)."""
    unit, _, ranges = header.partition("=")
    if unit.strip().lower() != "bytes":
        return None
    spans = []
    for spec in ranges.split(","):
        first, dash, last = spec.strip().partition("-")
        if not dash or not (first.isdigit() or last.isdigit()):
            return None
        if not first:  # the last `last` bytes
            if int(last) > 0 and size > 0:
                spans.append((max(0, size - int(last)), size - 1))
            continue
        if last and int(last) < int(first):
            return None
        if int(first) < size:
            spans.append((int(first), min(int(last), size - 1) if last else size - 1))
    return spans


class CountingWriter:
    """The response stream, counting the bytes that go out on it."""

    def __init__(self, raw, server):
        self.raw = raw
        self.server = server
        self.uncounted = False

    def count(self, size):
        if not self.uncounted:
            with self.server.count_lock:
                self.server.sent += size

    def write(self, data):
        written = self.raw.write(data)
        self.count(len(data))
        return written

    def flush(self):
        self.raw.flush()

    def close(self):
        self.raw.close()

    @property
    def closed(self):
        return self.raw.closed


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-body is part of the tests, not a fault.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=".", help="folder of the files to serve")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--lifetime", type=float, default=900, help="seconds before it stops by itself")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--kbps", type=float, default=0,
                        help="send every file at this many thousand bytes a second (0: at once)")
    parser.add_argument("--ranges", choices=("multipart", "single", "ignore"), default="ignore",
                        help="how a Range header is answered (see ?ranges=)")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="keep serving after standard input closes (background use)")
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.root = args.root
    server.verbose = args.verbose
    server.kbps = args.kbps
    server.ranges = args.ranges
    server.stopping = threading.Event()
    server.count_lock = threading.Lock()
    server.requests = 0
    server.sent = 0
    if args.tls_cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop(*_):
        if not server.stopping.is_set():
            server.stopping.set()
            threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    timer = threading.Timer(args.lifetime, stop)
    timer.daemon = True
    timer.start()
    if not args.ignore_stdin:
        def watch_stdin():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except (OSError, ValueError):
                pass
            stop()
        threading.Thread(target=watch_stdin, daemon=True).start()

    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
