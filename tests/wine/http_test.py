"""The two HTTP backends on the same cases: libcurl through the probe built
here, WinINet through the same probe cross-built with MinGW and run under
Wine. The cases run against the project's loopback server.

    QDLULIR_HTTP_PROBE      the native probe (built by the tests' CMake)
    QDLULIR_HTTP_BACKENDS   "native", "wine" or "native,wine" (default native)
    QDLULIR_WINE_PREFIX     the Wine prefix to use (made when missing)
    QDLULIR_WIN_ARCH        x86_64 (default) or i686: the Wine probe's build
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

import wine_prefix
from wine_prefix import MINGW_CXX, PREFIX, ROOT, WINE_ENV
import nginx_server  # noqa: E402

NATIVE_PROBE = os.environ.get("QDLULIR_HTTP_PROBE", "")
BACKENDS = os.environ.get("QDLULIR_HTTP_BACKENDS", "native").split(",")
HTTP_SERVER = os.path.join(ROOT, "tests", "support_lib", "http_server.py")
TRANSFER = "35750"


def pattern(size):
    return bytes((i * 131 + i // 977) & 0xFF for i in range(size))


class NativeProbe:
    name = "native"

    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def run(self, lines, timeout):
        return subprocess.run([NATIVE_PROBE], input="".join(lines).encode(), capture_output=True,
                              timeout=timeout, check=True, env=dict(os.environ, no_proxy="*"))


class WineProbe:
    """The probe cross-built into C:\\ of the prefix, the folder it writes in."""
    name = "wine"

    def __init__(self, folder):
        self.folder = folder
        self.exe = os.path.join(folder, "http_probe.exe")
        src = os.path.join(ROOT, "src")
        wine_prefix.cross_build(
            self.exe, ["probe/http_probe.cpp", os.path.join(src, "platform", "http.cpp"),
                       os.path.join(src, "platform", "win32", "win32_http.cpp"),
                       os.path.join(src, "platform", "win32", "win32_text.cpp")],
            "-std=c++20", "-DWIN32_LEAN_AND_MEAN", "-DNOMINMAX", "-D_WIN32_WINNT=0x0601",
            "-DQDLULIR_MAX_PACKAGE_BYTES=2147483648ULL", "-I" + src, "-lwininet",
            compiler=MINGW_CXX)
        wine_prefix.set_drives("C=" + folder)

    def path(self, name):
        return "C:\\" + name

    def run(self, lines, timeout):
        return subprocess.run(["bash", WINE_ENV, "run", PREFIX, self.exe],
                              input="".join(lines).encode(), capture_output=True,
                              timeout=timeout + 60, check=True, cwd=self.folder)


def setUpModule():
    if "native" in BACKENDS and not os.path.isfile(NATIVE_PROBE):
        raise unittest.SkipTest("the native probe is missing (QDLULIR_HTTP_PROBE)")
    if "wine" in BACKENDS:
        wine_prefix.set_up(needs=(MINGW_CXX,))


class HttpBackends(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qdlulir-http-")
        cls.served = os.path.join(cls.root, "served")
        os.makedirs(cls.served)
        cls.files = {"small.bin": pattern(10000), "big.bin": pattern(4 << 20),
                     "ranges.bin": pattern(300000)}
        for name, data in cls.files.items():
            with open(os.path.join(cls.served, name), "wb") as out:
                out.write(data)
        cls.server = subprocess.Popen([sys.executable, HTTP_SERVER, "--root", cls.served],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.port = int(cls.server.stdout.readline().split()[1])
        cls.probes = []
        for backend in BACKENDS:
            folder = os.path.join(cls.root, backend)
            os.makedirs(folder)
            cls.probes.append(WineProbe(folder) if backend == "wine" else NativeProbe(folder))

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.stdout.close()
        cls.server.wait(timeout=10)
        shutil.rmtree(cls.root, ignore_errors=True)

    def url(self, route):
        return "http://127.0.0.1:%d%s" % (self.port, route)

    def fetch(self, probe, cases, timeout=120):
        """Runs the cases (dicts of the probe's fields) through one probe;
        each answer as a dict, with the body it wrote under "data"."""
        lines = []
        for index, case in enumerate(cases):
            fields = dict(case, out=probe.path("body%d" % index))
            lines.append("\t".join("%s=%s" % item for item in fields.items()) + "\n")
        out = probe.run(lines, timeout).stdout.decode("utf-8", "replace")
        answers = []
        for index, line in enumerate(out.replace("\r\n", "\n").splitlines()):
            answer = dict(field.split("=", 1) for field in line.split("\t"))
            with open(os.path.join(probe.folder, "body%d" % index), "rb") as body:
                answer["data"] = body.read()
            answers.append(answer)
        self.assertEqual(len(answers), len(cases), out)
        return answers

    def check(self, probe, cases, answers):
        """Each answer against its case's expectation: (what, fields, status
        and body) or (what, fields, error text or None for any transfer
        error)."""
        for case, answer in zip(cases, answers):
            with self.subTest(backend=probe.name, case=case[0]):
                if len(case) == 4:
                    status, body = case[2], case[3]
                    self.assertEqual(answer.get("status"), status, answer.get("error"))
                    self.assertTrue(answer["data"] == body, len(answer["data"]))
                    self.assertEqual(answer["body"], str(len(body)))
                    if status == "200":
                        self.assertEqual(answer["announced"], str(len(body)))
                else:
                    self.assertTrue(answer.get("error", "").startswith(TRANSFER + " "), answer)
                    if case[2] is not None:
                        self.assertEqual(answer["error"], TRANSFER + " " + case[2])
                    if "cap" in case[1]:
                        self.assertLessEqual(int(answer["body"]), int(case[1]["cap"]))

    def broken(self, route, reason):
        return "Trasferimento non riuscito da %s: %s" % (self.url(route), reason)

    def test_statuses_bodies_and_failures(self):
        small = self.files["small.bin"]
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(self.url("/small.bin")) as answer:
            etag = answer.headers["ETag"]

        cases = [
            ("a file", {"url": self.url("/small.bin")}, "200", small),
            ("not found", {"url": self.url("/SMALL.BIN")}, "404", b"not found\n"),
            ("redirect", {"url": self.url("/redirect?to=/small.bin")}, "200", small),
            ("a slow body", {"url": self.url("/slow/small.bin?delay=2")}, "200", small),
            # The body is all read long before the sink has written it.
            ("a slow sink", {"url": self.url("/big.bin"), "write_ms": "20"}, "200",
             self.files["big.bin"]),
            ("unchanged", {"url": self.url("/small.bin"), "etag": etag}, "304", b""),
            ("cut short", {"url": self.url("/cut/big.bin")}, None),
            ("low speed", {"url": self.url("/stall/small.bin?seconds=30"),
                           "low_speed": "100000/1"},
             self.broken("/stall/small.bin?seconds=30",
                         "meno di 100000 byte al secondo per 1 secondi")),
            ("announced beyond the cap", {"url": self.url("/big.bin"), "cap": "1048576"},
             self.broken("/big.bin",
                         "il server annuncia 4194304 byte, oltre il limite di 1048576 byte")),
            ("grown beyond the cap", {"url": self.url("/endless"), "cap": "1048576"},
             self.broken("/endless", "il contenuto supera il limite di 1048576 byte")),
        ]
        for probe in self.probes:
            answers = self.fetch(probe, [case[1] for case in cases])
            self.check(probe, cases, answers)
            self.assertTrue(answers[0]["etag"] == etag and answers[0]["last_modified"], answers[0])


    def test_a_trickle_ends_by_the_average_rate(self):
        # 1.2 KiB a second keeps above the low-speed rule (100 bytes a second
        # here) and below the average-rate rule (8 KiB a second, from 3 s on
        # here); 1 MB a second keeps above both to the end of its body.
        trickle = "/dribble?length=100000000&rate=1229"
        rules = {"low_speed": "100/2", "average": "8192/3"}
        cases = [
            ("1.2 KiB a second", dict(rules, url=self.url(trickle)),
             self.broken(trickle, "meno di 8192 byte al secondo in media dal primo byte,"
                                  " dopo 3 secondi")),
            ("1 MB a second", dict(rules, url=self.url("/rate/big.bin?kbps=1000")), "200",
             self.files["big.bin"]),
        ]
        for probe in self.probes:
            self.check(probe, cases, self.fetch(probe, [case[1] for case in cases]))


    def test_a_stop_ends_every_phase_of_a_transfer_at_once(self):
        # Only the stop can end these soon: the rules of the pace are as
        # built, a minute at least.
        cases = [
            ("waiting for the answer", "/hang?seconds=60"),
            ("a body that trickles", "/dribble?length=100000000&rate=2"),
            ("a body that flows", "/rate/big.bin?kbps=500"),
        ]
        for probe in self.probes:
            answers = self.fetch(probe, [{"url": self.url(route), "stop_after_ms": "700"}
                                         for _, route in cases])
            for (what, route), answer in zip(cases, answers):
                with self.subTest(backend=probe.name, case=what):
                    self.assertEqual(answer.get("error"), "%s Trasferimento interrotto su richiesta"
                                     " da %s" % (TRANSFER, self.url(route)))
                    # Far below what a transfer that never asked would take.
                    self.assertLess(int(answer["stop_ms"]), 5000)


    def validators(self, url):
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(url) as answer:
            return answer.headers["ETag"], answer.headers["Last-Modified"]

    def test_ranges_as_each_manner_of_the_test_server_answers_them(self):
        self.check_ranges([
            ("several ranges in one answer", "multipart", self.url("/ranges.bin?ranges=multipart")),
            ("one range an answer", "single", self.url("/ranges.bin?ranges=single")),
            ("ranges ignored", "ignore", self.url("/ranges.bin?ranges=ignore")),
            ("through a redirect", "multipart",
             self.url("/redirect?to=" + urllib.parse.quote("/ranges.bin?ranges=multipart")))])

    @unittest.skipUnless(nginx_server.available(), "nginx is missing (scripts/setup.sh)")
    def test_ranges_as_nginx_answers_them(self):
        with nginx_server.NginxServer(self.served) as nginx:
            self.check_ranges([("nginx", "multipart", nginx.url("/ranges.bin"))])

    def check_ranges(self, servers):
        """The same range requests to each of `servers` (what, manner, URL):
        the manner ("multipart", "single" or "ignore") says which answers it
        gives."""
        data = self.files["ranges.bin"]
        size = len(data)
        spans = [(0, 99), (5000, 5999), (200000, 200999)]
        several = ",".join("%d-%d" % span for span in spans)
        for server, manner, url in servers:
            etag, last_modified = self.validators(url)
            # (what, request fields, answer: "whole", "304", "416" or the
            # spans of a 206)
            cases = [
                ("the end", {"range": "-1000"}, [(size - 1000, size - 1)]),
                ("one span", {"range": "100-199", "if_range": etag}, [(100, 199)]),
                ("one span past the end, cut", {"range": "299000-999999"}, [(299000, size - 1)]),
                ("several spans", {"range": several, "if_range": etag},
                 spans if manner == "multipart" else "whole"),
                ("several spans, If-Range a date", {"range": several, "if_range": last_modified},
                 spans if manner == "multipart" else "whole"),
                ("several spans, the file changed since", {"range": several,
                                                           "if_range": '"altro"'}, "whole"),
                ("nothing within the file", {"range": "999999999-1000000000"}, "416"),
                ("the end, unchanged", {"range": "-1000", "etag": etag}, "304"),
            ]
            for probe in self.probes:
                answers = self.fetch(probe, [dict(fields, url=url) for _, fields, _ in cases])
                for (what, _, expected), answer in zip(cases, answers):
                    with self.subTest(server=server, backend=probe.name, case=what):
                        if manner == "ignore" and expected != "304":
                            expected = "whole"
                        self.check_range_answer(answer, expected, data)

    def check_range_answer(self, answer, expected, data):
        size = len(data)
        status = "206" if isinstance(expected, list) else {"whole": "200"}.get(expected, expected)
        self.assertEqual(answer.get("status"), status, answer)
        self.assertEqual(answer["headed"].split(",")[0], status)
        if expected == "whole":
            self.assertTrue(answer["data"] == data)
            self.assertEqual(answer["parts"], "")
        elif expected == "304":
            self.assertEqual(answer["body"], "0")
        elif expected == "416":
            self.assertEqual(answer["range"], "*/%d" % size)
        else:
            self.assertEqual(answer["parts"], ",".join("%d-%d/%d" % (first, last, size)
                                                       for first, last in expected))
            self.assertTrue(answer["data"] == b"".join(data[first:last + 1]
                                                       for first, last in expected))
            if len(expected) > 1:
                self.assertTrue(answer["type"].startswith("multipart/byteranges;"), answer)
            else:
                self.assertEqual(answer["range"], "%d-%d/%d" % (expected[0][0], expected[0][1],
                                                                size))


if __name__ == "__main__":
    unittest.main()
