#!/usr/bin/env python3
"""The loopback HTTP server of the tests, the benchmarks and the demo.

One implementation, used two ways: in the same process (LoopbackServer, as
the scenarios' update server in tests/e2e/sandbox.py does), or as a program
of its own (the C++ tests start it through support_lib/http_server.h, the
benchmarks from their scripts). As a program it binds a free port (or
--port), prints "PORT <n>" on its first line of standard output, and serves
until standard input closes, it gets SIGTERM, or --lifetime seconds have
passed.

Routes (GET; HEAD answers the headers of the same route):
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
                            headers and bodies); ?reset=1 starts them again;
                            ?paths=1 adds a line "path <path> <status>
                            <answers> <bytes>" for each path and status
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

In the same process an owner may answer requests itself before these routes
(LoopbackServer's `answer`), with the same ways of sending (Handler.send_*)
applied to a Content of its own.
"""

import argparse
import email.utils
import http.server
import io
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


class Content:
    """A body to send: `data` (bytes) or the file at `path`, with the
    (name, value) validators it carries and its type."""

    def __init__(self, data=None, path=None, validators=(), content_type="application/octet-stream"):
        self.data = data
        self.path = path
        self.validators = list(validators)
        self.content_type = content_type
        self.size = len(data) if path is None else os.path.getsize(path)

    def open(self):
        return io.BytesIO(self.data) if self.path is None else open(self.path, "rb")


def file_validators(path, wanted=("etag", "last-modified")):
    """ETag and Last-Modified of a file, as static servers make them."""
    stat = os.stat(path)
    validators = []
    if "etag" in wanted:
        validators.append(("ETag", '"%x-%x"' % (stat.st_size, stat.st_mtime_ns)))
    if "last-modified" in wanted:
        validators.append(("Last-Modified", email.utils.formatdate(int(stat.st_mtime), usegmt=True)))
    return validators


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "qdtest"

    def log_message(self, fmt, *args):  # keep test output quiet
        if self.server.verbose:
            super().log_message(fmt, *args)

    connection_sent = False
    headers = None

    def setup(self):
        super().setup()
        self.wfile = CountingWriter(self.wfile)

    def do_HEAD(self):
        self.answer_request()

    def do_GET(self):
        self.answer_request()

    def send_header(self, keyword, value):
        if keyword.lower() == "connection":
            self.connection_sent = True
        super().send_header(keyword, value)

    def end_headers(self):
        # As HTTP/1.1 servers do: a client that asks for the connection to
        # be closed is told so in the answer.
        asked = self.headers is not None and self.headers.get("Connection", "").lower() == "close"
        if asked and not self.connection_sent:
            self.send_header("Connection", "close")
        super().end_headers()

    def send_response(self, code, message=None):
        self.connection_sent = False
        if self.wfile.entry is not None:
            self.wfile.entry[1] = code
        super().send_response(code, message)

    def answer_request(self):
        self.wfile.entry = None
        if urllib.parse.urlsplit(self.path).path == "/counters":
            # Not counted itself: a client may ask before and after a run.
            self.counters()
            return
        # Listed as the request arrives: the client may send the next one
        # before this thread has finished with the answer.
        self.wfile.entry = [self.path, None, 0]
        with self.server.lock:
            self.server.answers.append(self.wfile.entry)
        try:
            if not (self.server.answer and self.server.answer(self)):
                self.route()
        except (ConnectionError, TimeoutError):
            self.close_connection = True  # the client gave up, as some tests want

    def counters(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        with self.server.lock:
            answers = self.server.answers
            text = "requests %d\nsent %d\n" % (len(answers), sum(entry[2] for entry in answers))
            if query.get("paths", ["0"])[0] == "1":
                by_path = {}
                for path, status, size in answers:
                    counted = by_path.setdefault((path, status), [0, 0])
                    counted[0] += 1
                    counted[1] += size
                for (path, status), (count, size) in sorted(by_path.items(), key=str):
                    text += "path %s %s %d %d\n" % (path, status, count, size)
            if query.get("reset", ["0"])[0] == "1":
                answers.clear()
        self.send_text(200, text)

    # The ways of answering, for the routes below and for an owner's `answer`.
    def send_text(self, status, text, extra=(), content_type="text/plain; charset=utf-8"):
        data = text.encode("utf-8")
        self.send_head(status, len(data), content_type, extra)
        if self.command != "HEAD":
            self.wfile.write(data)

    def send_redirect(self, location):
        self.send_text(302, "moved\n", [("Location", location)])

    def send_head(self, status, length, content_type="application/octet-stream", extra=()):
        """The status line and headers; `length` None sends no Content-Length
        and closes the connection after the body."""
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def send_unchanged(self, content):
        """Answers 304 when the request's conditions still match `content`;
        whether it did."""
        if not content.validators or not not_modified(content.validators, self.headers):
            return False
        self.send_response(304)
        for name, value in content.validators:
            self.send_header(name, value)
        self.end_headers()
        return True

    def begin(self, content, status=200, length=-1):
        """Answers 304 when the request's conditions still match `content`,
        else sends its status line and headers, announcing `length` (its own
        size by default; None: none). Returns the open body to send, or None
        when nothing more is to be sent."""
        if status == 200 and self.send_unchanged(content):
            return None
        self.send_head(status, content.size if length == -1 else length, content.content_type,
                       content.validators)
        return None if self.command == "HEAD" else content.open()

    def send_content(self, content, status=200, rate=0, announce_length=True, ranges="ignore"):
        """The whole of `content`; at no more than `rate` bytes a second
        (in 64 KiB pieces) when `rate` is set. A Range header is answered in
        the manner `ranges` names (see the module's ?ranges=)."""
        if ranges != "ignore" and status == 200 and self.headers.get("Range"):
            if not self.send_unchanged(content):
                self.send_ranges(content, ranges == "multipart", rate)
            return
        body = self.begin(content, status, -1 if announce_length else None)
        if body is None:
            return
        with body:
            if rate:
                self.write_at_rate(body, rate)
            elif content.path is not None:
                self.wfile.counted(self.connection.sendfile(body))
            else:
                self.wfile.write(body.read())

    def send_ranges(self, content, multipart, rate=0):
        """A request with a Range header: 206 with the ranges it asks for,
        200 with the whole of `content` when it cannot have them that way,
        416 when none lies within it."""
        size, validators = content.size, content.validators
        spans = parse_ranges(self.headers["Range"], size)
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range not in [value for _, value in validators
                                                     if not value.startswith("W/")]:
            spans = None  # changed since: the whole of it
        if spans == []:
            self.send_head(416, 0, extra=[("Content-Range", "bytes */%d" % size)])
            return
        parts = None
        if spans is None or (len(spans) > 1 and not multipart):
            self.send_head(200, size, content.content_type, validators)
            spans = [(0, size - 1)]
        elif len(spans) == 1:
            first, last = spans[0]
            self.send_head(206, last - first + 1, content.content_type, validators +
                           [("Content-Range", "bytes %d-%d/%d" % (first, last, size))])
        else:
            boundary = "qdtest%x" % (hash(self.headers["Range"]) & 0xFFFFFFFF)
            parts = [("\r\n--%s\r\nContent-Type: %s\r\nContent-Range: bytes %d-%d/%d\r\n\r\n"
                      % (boundary, content.content_type, first, last, size)).encode("ascii")
                     for first, last in spans]
            closing = ("\r\n--%s--\r\n" % boundary).encode("ascii")
            length = sum(len(p) for p in parts) + sum(l - f + 1 for f, l in spans) + len(closing)
            self.send_head(206, length, "multipart/byteranges; boundary=" + boundary, validators)
        if self.command == "HEAD":
            return
        with content.open() as body:
            for index, (first, last) in enumerate(spans):
                if parts is not None:
                    self.wfile.write(parts[index])
                body.seek(first)
                self.write_at_rate(body, rate, last - first + 1)
            if parts is not None:
                self.wfile.write(closing)

    def send_cut(self, content):
        """Announces all of `content`, sends its first half and closes."""
        body = self.begin(content)
        if body is None:
            return
        with body:
            self.wfile.write(body.read(content.size // 2))
        self.wfile.flush()
        self.close_connection = True
        self.connection.shutdown(2)

    def send_slow(self, content, delay):
        """`content` in 1 KiB pieces, `delay` seconds apart."""
        body = self.begin(content)
        if body is None:
            return
        with body:
            for piece in iter(lambda: body.read(1024), b""):
                self.wfile.write(piece)
                self.wfile.flush()
                self.server.stopping.wait(delay)

    def send_stalling(self, content, head, seconds, drip=0, length=-1):
        """Announces `length` (the size of `content` by default), sends the
        first `head` bytes of `content`, is silent for `seconds`, then sends
        `drip` bytes a second until the announced length is reached (never,
        without `drip`), and closes."""
        body = self.begin(content, length=length)
        if body is None:
            return
        self.close_connection = True
        with body:
            sent = self.wfile.write(body.read(head))
        self.wfile.flush()
        if self.server.stopping.wait(seconds) or not drip:
            return
        announced = content.size if length == -1 else length
        while sent < announced and not self.server.stopping.is_set():
            sent += self.wfile.write(b"x" * min(drip, announced - sent))
            self.wfile.flush()
            self.server.stopping.wait(1.0)

    def send_endless(self):
        """200 without a length, bytes until the client leaves."""
        self.send_head(200, None)
        if self.command == "HEAD":
            return
        piece = b"z" * 65536
        while not self.server.stopping.is_set():
            self.wfile.write(piece)

    def write_at_rate(self, body, rate, length=None):
        """The rest of `body` (or its next `length` bytes), at no more than
        `rate` bytes a second (0: at once)."""
        start = time.monotonic()
        sent = 0
        while not self.server.stopping.is_set():
            piece = body.read(65536 if length is None else min(65536, length - sent))
            if not piece:
                break
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            ahead = start + sent / rate - time.monotonic() if rate else 0
            if ahead > 0:
                self.server.stopping.wait(ahead)

    # The routes.
    def file_content(self, relative, validators=()):
        """The file below the root at `relative` (URL-quoted), or None."""
        if self.server.root is None:
            return None
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, urllib.parse.unquote(relative).lstrip("/")))
        if path != root and not path.startswith(root + os.sep):
            return None
        if not os.path.isfile(path):
            return None
        return Content(path=path, validators=file_validators(path, validators) if validators else ())

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)

        def number(name, default):
            return float(query.get(name, [default])[0])

        parts = url.path.split("/", 2)  # "", first, rest
        first = parts[1] if len(parts) > 1 else ""
        rest = parts[2] if len(parts) > 2 else ""
        if first == "status" and rest.isdigit():
            self.send_text(int(rest), "status %s\n" % rest)
        elif first == "empty":
            self.send_content(Content(b""))
        elif first == "dribble":
            self.send_stalling(Content(b""), 0, 0, drip=max(1, int(number("rate", 2))),
                               length=int(number("length", 100000000)))
        elif first == "endless":
            self.send_endless()
        elif first == "hang":
            self.server.stopping.wait(min(number("seconds", 30), 60.0))
            self.close_connection = True
        elif first == "redirect":
            self.send_redirect(query.get("to", ["/"])[0])
        elif first in ("cut", "slow", "stall", "rate"):
            content = self.file_content(rest)
            if content is None:
                self.send_text(404, "not found\n")
            elif first == "cut":
                self.send_cut(content)
            elif first == "slow":
                self.send_slow(content, min(number("delay", 20), 1000.0) / 1000.0)
            elif first == "stall":
                self.send_stalling(content, 1024, min(number("seconds", 30), 60.0))
            else:
                self.send_content(content, rate=max(number("kbps", 1000), 1.0) * 1000.0,
                                  announce_length=query.get("nolength", ["0"])[0] != "1")
        else:
            wanted = query.get("validators", ["etag,last-modified"])[0].split(",")
            content = self.file_content(url.path, wanted)
            if content is None:
                self.send_text(404, "not found\n")
            else:
                self.send_content(content, rate=self.server.kbps * 1000.0,
                                  ranges=query.get("ranges", [self.server.ranges])[0])


def parse_ranges(header, size):
    """The (first, last) byte spans a Range header asks for, in its order,
    each cut to a body of `size` bytes; [] when none lies within it; None
    when the header is not a byte-range set (to be ignored)."""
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
    """The response stream, counting the bytes that go out on it into the
    answer's entry (when it has one)."""

    def __init__(self, raw):
        self.raw = raw
        self.entry = None

    def counted(self, size):
        if self.entry is not None:
            self.entry[2] += size
        return size

    def write(self, data):
        self.raw.write(data)
        return self.counted(len(data))

    def flush(self):
        self.raw.flush()

    def close(self):
        self.raw.close()

    @property
    def closed(self):
        return self.raw.closed


class LoopbackServer(http.server.ThreadingHTTPServer):
    """Serves on 127.0.0.1: the files below `root` (none when None), over
    HTTPS with `tls` (certificate and key files), every file at `kbps`
    thousand bytes a second when set, Range headers answered in the manner
    `ranges` names unless a request's ?ranges= says otherwise. `answer(handler)`, when given, is
    asked first and answers the request itself when it returns true.
    `answers` lists [path, status, bytes sent: status line, headers and
    body] for every request but /counters, in the order they came."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, root=None, tls=None, kbps=0, port=0, answer=None, verbose=False,
                 ranges="ignore"):
        super().__init__(("127.0.0.1", port), Handler)
        self.root = root
        self.kbps = kbps
        self.ranges = ranges
        self.answer = answer
        self.verbose = verbose
        self.tls = bool(tls)
        self.answers = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        if tls:
            import ssl
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.socket = context.wrap_socket(self.socket, server_side=True)

    @property
    def port(self):
        return self.server_address[1]

    def url(self, route):
        """The URL of `route` (starting with "/") on this server."""
        return "%s://127.0.0.1:%d%s" % ("https" if self.tls else "http", self.port, route)

    def start(self):
        """Serves from a thread of this process; returns the server."""
        threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
        return self

    def stop(self):
        """Ends the answers in progress and the serving loop, from any thread
        but the serving one."""
        self.stopping.set()
        self.shutdown()

    def close(self):
        self.stop()
        self.server_close()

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

    server = LoopbackServer(args.root, (args.tls_cert, args.tls_key) if args.tls_cert else None,
                            args.kbps, args.port, verbose=args.verbose, ranges=args.ranges)

    def stop(*_):
        if not server.stopping.is_set():
            threading.Thread(target=server.stop, daemon=True).start()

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

    print("PORT %d" % server.port, flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
