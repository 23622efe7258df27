"""Whole runs through a real proxy on loopback (squid) that wants an
authentication: Basic (a password file) or NTLM (squid's NTLM test helper,
which takes any user). With the credentials in the proxy variable the run
updates; without them, or with a wrong password, it ends "not available"
(5) and the log says that the proxy asked for an authentication, which
proxy and which methods it offered; a proxy that cannot be reached is
named as such."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import sandbox
from sandbox import Sandbox, UpdateServer

SQUID = shutil.which("squid") or "/usr/sbin/squid"
HELPERS = "/usr/lib/squid"
PREFIX = "Scarico non riuscito: Trasferimento non riuscito da "


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Squid:
    """squid on 127.0.0.1 in the foreground, asking for `methods` (in this
    order) and letting through only who passed one of them. The Basic user
    is "mario" with the password "segreta"."""

    def __init__(self, methods):
        self.folder = tempfile.mkdtemp(prefix="qdlulir-squid-")
        # squid started by root works as the user "proxy": it must reach
        # its files and write its logs.
        os.chmod(self.folder, 0o777)
        self.port = free_port()
        passwords = os.path.join(self.folder, "passwd")
        hashed = subprocess.run(["openssl", "passwd", "-apr1", "segreta"], check=True,
                                capture_output=True, text=True).stdout.strip()
        with open(passwords, "w") as out:
            out.write("mario:%s\n" % hashed)
        os.chmod(passwords, 0o644)
        auth = {"Basic": ["auth_param basic program %s/basic_ncsa_auth %s" % (HELPERS, passwords),
                          "auth_param basic children 2", "auth_param basic realm qdlulir"],
                "NTLM": ["auth_param ntlm program %s/ntlm_fake_auth" % HELPERS,
                         "auth_param ntlm children 2"]}
        lines = ["http_port 127.0.0.1:%d" % self.port,
                 "visible_hostname qdlulir-prova",
                 "pid_filename %s/squid.pid" % self.folder,
                 "cache_log %s/cache.log" % self.folder,
                 "access_log stdio:%s/access.log squid" % self.folder,
                 "coredump_dir %s" % self.folder,
                 "cache deny all", "cache_mem 8 MB", "pinger_enable off",
                 "shutdown_lifetime 0 seconds"]
        for method in methods:
            lines += auth[method]
        lines += ["acl authenticated proxy_auth REQUIRED", "http_access allow authenticated",
                  "http_access deny all"]
        self.config = os.path.join(self.folder, "squid.conf")
        with open(self.config, "w") as out:
            out.write("\n".join(lines) + "\n")
        os.chmod(self.config, 0o644)
        self.process = subprocess.Popen([SQUID, "-N", "-f", self.config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        if not sandbox.wait_for(self.listening, 60, 0.1):
            self.close()
            raise AssertionError("squid did not start: %s" % self.cache_log())

    def listening(self):
        if self.process.poll() is not None:
            return True  # reported by the caller through the log
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def url(self, user=None, password=None):
        credentials = "%s:%s@" % (user, password) if user else ""
        return "http://%s127.0.0.1:%d" % (credentials, self.port)

    def read(self, name):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as log:
            return log.read()

    def users_served(self):
        """The user field of every request the proxy let through."""
        return [fields[7] for fields in (line.split() for line in self.read("access.log").splitlines())
                if len(fields) > 7 and fields[3].endswith("/200")]

    def cache_log(self):
        return self.read("cache.log")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipUnless(os.path.exists(SQUID) and os.path.exists(HELPERS + "/ntlm_fake_auth"),
                     "squid and its test helpers are not installed (scripts/setup.sh)")
class ThroughAProxy(unittest.TestCase):

    def setUp(self):
        self.server = UpdateServer()
        self.addCleanup(self.server.close)

    def make_box(self):
        return Sandbox()

    def shown(self, proxy):
        """How the log names `proxy` (given without credentials)."""
        return proxy

    def refusals(self):
        """(proxy's methods, credentials in the variable, the end of the 407's
        line)."""
        return [(["Basic", "NTLM"], None, "metodi offerti: Basic, NTLM; nessuna credenziale "
                                          "nella variabile del proxy"),
                (["Basic"], ("mario", "sbagliata"), "metodi offerti: Basic; le credenziali date "
                                                     "non sono accettate")]

    def run_through(self, proxy):
        """One run in a new sandbox with http_proxy set to `proxy`: its status
        and its log's lines after the search."""
        box = self.make_box()
        self.addCleanup(box.close)
        box.install("C:\\app")
        box.extra_environment.update({"http_proxy": proxy, "no_proxy": "", "NO_PROXY": "",
                                      "all_proxy": "", "ALL_PROXY": ""})
        status, out, err = box.run(self.server.url)
        return status, box.without_search(box.log_lines()), box, err

    def proxy(self, methods):
        squid = Squid(methods)
        self.addCleanup(squid.close)
        return squid

    def test_credentials_in_the_proxy_variable_are_used_with_the_method_offered(self):
        # (proxy's methods, user, method squid saw): Basic checks the
        # password; NTLM alone, and offered beside Basic, is the method taken
        # (squid's NTLM test helper names the user as DOMAIN\user).
        for methods, user, method in ((["Basic"], "mario", "Basic"),
                                      (["NTLM"], "dominio%5Cmario", "NTLM"),
                                      (["Basic", "NTLM"], "mario", "NTLM")):
            with self.subTest(methods=methods):
                squid = self.proxy(methods)
                status, lines, box, err = self.run_through(squid.url(user, "segreta"))
                self.assertEqual(status, 0, "%s\n%s\n%s" % (err, lines, squid.cache_log()))
                self.assertEqual(box.read("C:\\app\\VUVidedi.exe"), b"MZ nuovo VUVidedi " * 100)
                # Every request that went through did so for the user named,
                # by the method expected.
                users = squid.users_served()
                self.assertTrue(users, squid.read("access.log"))
                for served in users:
                    self.assertIn("mario", served)
                    self.assertEqual("\\" in served, method == "NTLM", served)
                self.assertNotIn("segreta", "\n".join(lines))

    def test_a_407_is_logged_as_the_proxy_asking_for_an_authentication(self):
        for methods, credentials, end in self.refusals():
            with self.subTest(methods=methods, credentials=credentials):
                squid = self.proxy(methods)
                status, lines, box, err = self.run_through(squid.url(*(credentials or ())))
                self.assertEqual(status, 5, err)
                self.assertIn(PREFIX + self.server.url + ": il proxy " + self.shown(squid.url()) +
                              " chiede l'autenticazione (stato 407); " + end, lines)
                self.assertNotIn("sbagliata", "\n".join(lines))
                self.assertEqual(box.read("C:\\app\\VUVidedi.exe"), b"MZ vecchio VUVidedi")

    def test_a_proxy_that_cannot_be_reached_is_named(self):
        proxy = "http://127.0.0.1:%d" % free_port()
        status, lines, box, err = self.run_through(proxy)
        self.assertEqual(status, 5, err)
        failures = [line for line in lines if line.startswith(PREFIX)]
        self.assertTrue(failures, lines)
        self.assertTrue(all(line.startswith(PREFIX + self.server.url + ": proxy " + self.shown(proxy) +
                                            " non raggiungibile: ") for line in failures), failures)
        self.assertEqual(self.server.requests, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
