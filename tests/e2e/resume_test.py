"""Whole runs whose package transfer is cut by the network or killed: the
same run goes on from where the transfer stopped while the server still has
the same file, starts over when it has another (never joining the two), and
a run killed in the middle leaves what came for the next run. Behind nginx
(Debian's, started with a configuration of its own) and the project's own
server (one range per answer), through a relay on loopback that counts what
it passes on and cuts the answer it is told to."""

import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
import zipfile

import e2e_test
import sandbox
from e2e_test import KEPT, REMEMBERED, VERIFIED
from sandbox import PACKAGE_PATH, make_package, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support_lib"))
import nginx_server  # noqa: E402
from http_server import LoopbackServer  # noqa: E402

MIB = 1 << 20
# The six entries of the package and their sizes: about 80 MB in all.
ENTRIES = (("VUVidedi.exe", 30 * MIB), ("qdLuLir.exe", 12 * MIB), ("RoDudaZu.exe", 9 * MIB),
           ("STRUTOX.DAT", int(5.5 * MIB)), ("tabelix.dat", 12 * MIB), ("leggimi.txt", 7 * MIB))


def release(seed):
    """The entries of one release, {name: bytes}: random bytes made from
    `seed` quickly (one random block, each entry a different slice of it
    repeated), the executables starting with "MZ"."""
    block = random.Random(seed).randbytes(4 * MIB + 4099)
    entries = {}
    for index, (name, size) in enumerate(ENTRIES):
        start = (index * 524287) % len(block)
        piece = (block[start:] + block[:start]) * (size // len(block) + 1)
        data = piece[:size]
        if name.endswith(".exe"):
            data = b"MZ" + data[2:]
        entries[name] = data
    return entries


class Relay:
    """Passes loopback connections on to 127.0.0.1:`upstream`, counting the
    bytes that go back to the client (`moved`). The answer on the connection
    numbered in `cuts` (from 1) ends after that many bytes: `on_cut` runs,
    then both sides are closed. `rate`, when set, paces what goes back
    (bytes a second)."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.cuts = {}
        self.on_cut = None
        self.rate = 0
        self.moved = 0
        self.connections = 0
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.closing = False
        self.accepting = threading.Thread(target=self.accept, daemon=True)
        self.accepting.start()

    def url(self, route):
        return "http://127.0.0.1:%d%s" % (self.port, route)

    def accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self.relay, args=(client, number), daemon=True).start()

    def relay(self, client, number):
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream))
        except OSError:
            client.close()
            return
        threading.Thread(target=self.requests, args=(client, upstream), daemon=True).start()
        limit = self.cuts.get(number)
        sent = 0
        started = time.monotonic()
        try:
            while True:
                data = upstream.recv(256 * 1024)
                if not data:
                    break
                if limit is not None and sent + len(data) >= limit:
                    data = data[:limit - sent]
                client.sendall(data)
                sent += len(data)
                with self.lock:
                    self.moved += len(data)
                if limit is not None and sent >= limit:
                    if self.on_cut:
                        self.on_cut()
                    break
                if self.rate:
                    ahead = started + sent / self.rate - time.monotonic()
                    if ahead > 0:
                        time.sleep(ahead)
        except OSError:
            pass
        finally:
            for side in (client, upstream):
                try:
                    side.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                side.close()

    @staticmethod
    def requests(client, upstream):
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                upstream.sendall(data)
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        """Stops accepting: the listener is shut down, which wakes the thread
        blocked in accept, and closed only once that thread has returned. A
        thread left blocked in accept on a closed listener was seen taking,
        and dropping at once, connections meant for a later test's server
        that had been given the same descriptor number."""
        self.closing = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.accepting.join(10)
        if self.accepting.is_alive():
            raise AssertionError("the relay's accepting thread did not end")
        self.listener.close()


class Resume(unittest.TestCase):
    """Each scenario runs behind each server in turn (subtests)."""

    SERVERS = ("nginx", "one range per answer")

    @classmethod
    def setUpClass(cls):
        cls.first = release(1)
        cls.second = release(2)
        # The second release differs in its first entry; its size differs
        # too, so that even a server whose validators count whole seconds
        # tells the two apart.
        cls.second["VUVidedi.exe"] = cls.second["VUVidedi.exe"] + b"nuovo"
        cls.first_package = make_package(cls.first, zipfile.ZIP_STORED)
        cls.second_package = make_package(cls.second, zipfile.ZIP_STORED)

    def setUp(self):
        self.box = e2e_test.Sandbox()
        self.box.install("C:\\app")
        self.served = tempfile.mkdtemp(prefix="qdlulir-served-")
        os.makedirs(os.path.join(self.served, "trvcont"))
        self.publish(self.first_package)

    def tearDown(self):
        self.box.close()
        shutil.rmtree(self.served, ignore_errors=True)

    def publish(self, package, later=0):
        """Puts `package` on the server, in place of what was there: a new
        file renamed over the old one, as a release is published, dated
        `later` seconds on."""
        path = os.path.join(self.served, "trvcont", "VUVidedi.zip")
        with open(path + ".nuovo", "wb") as out:
            out.write(package)
        if later:
            when = time.time() + later
            os.utime(path + ".nuovo", (when, when))
        os.replace(path + ".nuovo", path)

    def server(self, kind):
        """The server of `kind` serving the folder; closed with the test."""
        if kind == "nginx":
            if not nginx_server.available():
                self.skipTest("nginx is missing: scripts/setup.sh installs nginx-light")
            server = nginx_server.NginxServer(self.served)
            self.addCleanup(server.close)
            return server.port
        server = LoopbackServer(root=self.served, ranges="single").start()
        self.addCleanup(server.close)
        return server.port

    def relay(self, kind):
        relay = Relay(self.server(kind))
        self.addCleanup(relay.close)
        return relay

    def fresh(self):
        self.box.close()
        self.box = e2e_test.Sandbox()
        self.box.install("C:\\app")
        self.publish(self.first_package)

    def assertInstalled(self, entries):
        for name in ("VUVidedi.exe", "RoDudaZu.exe"):
            self.assertTrue(self.box.read("C:\\app\\" + name) == entries[name], name)
        self.assertTrue(self.box.read("C:\\app\\_qdLuLir.exe") == entries["qdLuLir.exe"])

    def assertNothingLeft(self):
        base = self.box.temp_base()
        self.assertEqual([n for n in os.listdir(base) if n not in (REMEMBERED, VERIFIED, KEPT)], [])

    def test_cut_at_nine_tenths_goes_on_in_the_same_run(self):
        size = len(self.first_package)
        for kind in self.SERVERS:
            with self.subTest(kind):
                self.fresh()
                relay = self.relay(kind)
                relay.cuts[1] = size * 9 // 10
                status, out, err = self.box.run(relay.url(PACKAGE_PATH), timeout=300)
                self.assertEqual(status, 0, out + err)
                self.assertInstalled(self.first)
                self.assertLessEqual(relay.moved, size * 1.02)
                lines = self.box.log_lines()
                resumed = [l for l in lines if l.startswith("Scarico interrotto a ")]
                self.assertEqual(len(resumed), 1, lines)
                self.assertIn(", si riprende (richiesta 2 di 6): ", resumed[0])
                self.assertIn("Scarico completato: ", " ".join(lines))
                self.assertNotIn("Scarico ricominciato da capo", " ".join(lines))
                self.assertNothingLeft()

    @unittest.skipIf(sandbox.RUNNER == "wine", "one row under Wine: the cut at nine tenths")
    def test_a_file_replaced_after_the_cut_is_taken_whole_never_joined(self):
        size = len(self.first_package)
        for kind in self.SERVERS:
            with self.subTest(kind):
                self.fresh()
                relay = self.relay(kind)
                relay.cuts[1] = size // 2
                # The new release is published before the rest is asked for.
                relay.on_cut = lambda: self.publish(self.second_package, later=30)
                status, out, err = self.box.run(relay.url(PACKAGE_PATH), timeout=300)
                # The new release whole, or nothing installed: never a mix.
                if status == 0:
                    self.assertInstalled(self.second)
                else:
                    self.assertEqual(self.box.read("C:\\app\\VUVidedi.exe"), b"MZ vecchio VUVidedi")
                # Here the server sends the new file whole in answer.
                self.assertEqual(status, 0, out + err)
                lines = " ".join(self.box.log_lines())
                self.assertIn("Scarico ricominciato da capo: il server ha inviato il file intero", lines)
                self.assertLessEqual(relay.moved, size // 2 + len(self.second_package) * 1.01)
                self.assertNothingLeft()

    @unittest.skipIf(sandbox.RUNNER == "wine", "kills a native process")
    def test_a_run_killed_halfway_leaves_what_came_for_the_next(self):
        size = len(self.first_package)
        for kind in self.SERVERS:
            with self.subTest(kind):
                self.fresh()
                relay = self.relay(kind)
                relay.rate = 40 * MIB
                process = self.box.start(relay.url(PACKAGE_PATH))
                base = self.box.temp_base()

                def half_there():
                    try:
                        return any(n.endswith(".VUVidedi.zip.part") and
                                   os.path.getsize(os.path.join(base, n)) >= size // 2
                                   for n in os.listdir(base))
                    except OSError:
                        return False
                reached = wait_for(half_there, 120, step=0.005)
                process.send_signal(signal.SIGKILL)
                process.communicate()
                self.assertTrue(reached, "the transfer never reached half the package")
                left = [n for n in os.listdir(base) if not os.path.isdir(os.path.join(base, n))]
                self.assertEqual(sorted(n.split(".", 1)[1] for n in left),
                                 ["VUVidedi.zip.part", "qdLuLir-parziale.txt"])

                relay.rate = 0
                relay.moved = 0
                status, out, err = self.box.run(relay.url(PACKAGE_PATH), timeout=300)
                self.assertEqual(status, 0, out + err)
                self.assertInstalled(self.first)
                self.assertLessEqual(relay.moved, size * 0.6)
                lines = " ".join(self.box.log_lines())
                self.assertIn("Scarico parziale ripreso da un'esecuzione precedente: ", lines)
                self.assertNothingLeft()

    @unittest.skipIf(sandbox.RUNNER == "wine", "kills a native process")
    def test_a_killed_runs_transfer_of_a_replaced_file_starts_over(self):
        size = len(self.first_package)
        relay = self.relay("nginx")
        relay.cuts[1] = size // 2
        # Killed at the cut: the partial file and its record stay.
        started = []
        relay.on_cut = lambda: started[0].send_signal(signal.SIGKILL)
        started.append(self.box.start(relay.url(PACKAGE_PATH)))
        started[0].communicate()
        self.publish(self.second_package, later=30)
        relay.moved = 0
        status, out, err = self.box.run(relay.url(PACKAGE_PATH), timeout=300)
        self.assertEqual(status, 0, out + err)
        self.assertInstalled(self.second)
        lines = " ".join(self.box.log_lines())
        self.assertIn("Scarico ricominciato da capo: il server ha inviato il file intero", lines)
        self.assertLessEqual(relay.moved, len(self.second_package) * 1.01)
        self.assertNothingLeft()


if __name__ == "__main__":
    unittest.main(verbosity=2)
