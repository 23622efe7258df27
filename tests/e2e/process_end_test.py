"""How the process ends, round after round: runs that end on each outcome
(installation not found, database step failed, updated, not needed, update
not available, a stalled transfer given up, the exit signal), each checked
by the process's own end status, not only by what it printed. A thread of
the run still at work while the process ends (the transfer's, the watchdog's,
the window's) shows here as a crash after the outcome: a status of a signal
on Linux, a wrong one under Wine, where such a run dies of SIGSEGV after
printing its text."""

import signal
import unittest

import e2e_test
import sandbox
from e2e_test import NOT_AVAILABLE
from not_needed_test import NOT_NEEDED
from sandbox import UpdateServer

UPDATED = "Aggiornamento eseguito correttamente."
NOT_FOUND = "no agg"
# The database step failed after the files were installed.
FAILED = "Aggiornamento interrotto da un errore."
# The low-speed rule's window, shortened (the rule is the same).
LOW_SPEED_SECONDS = 2


class ProcessEnd(unittest.TestCase):
    # Rounds of the whole sequence; each run under Wine costs seconds.
    ROUNDS = 4
    # Whether the exit signal reaches a headless run (not under Wine).
    EXIT_SIGNAL = signal.SIGTERM

    def setUp(self):
        self.server = UpdateServer()
        self.box = None

    def tearDown(self):
        self.server.close()
        if self.box:
            self.box.close()

    def run_to(self, expected_status, shown, where="out"):
        """One run; its end status must be `expected_status`, and `shown` in
        its output (`where`: "out" or "err")."""
        status, out, err = self.box.run(self.server.url)
        self.assertIn(shown, out if where == "out" else err, out + err)
        self.assertEqual(status, expected_status, out + err)

    def stopped_by_the_exit_signal(self):
        """A run sent the exit signal while its transfer waits on a silent
        server: it ends interrupted."""
        before = len(self.box.log_lines())
        process = self.box.start(self.server.url)
        sandbox.wait_for(lambda: self.downloading(before), 30)
        process.send_signal(self.EXIT_SIGNAL)
        out, err = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 7, (out + err).decode("utf-8", "replace"))

    def downloading(self, before):
        """Whether the run, whose log lines follow the first `before`, has
        begun its download."""
        try:
            return any(line.startswith("Scarica da: ") for line in self.box.log_lines()[before:])
        except (OSError, AssertionError):  # no log yet, or a line half written
            return False

    def one_round(self):
        self.box = e2e_test.Sandbox()
        self.server.mode = "ok"
        self.box.extra_environment["QDLULIR_LOW_SPEED_SECONDS"] = str(LOW_SPEED_SECONDS)
        with self.subTest("installation not found"):
            self.run_to(2, NOT_FOUND, "err")
        self.box.install("C:\\app")
        # A server silent for longer than the rule allows: the transfer is
        # given up while its reading still waits on the server.
        self.server.mode = "trickle"
        self.server.trickle_silence = 30
        with self.subTest("stalled transfer given up"):
            self.run_to(5, NOT_AVAILABLE)
        if self.EXIT_SIGNAL is not None:
            with self.subTest("exit signal during the transfer"):
                self.stopped_by_the_exit_signal()
        self.server.mode = "500"
        with self.subTest("update not available"):
            self.run_to(5, NOT_AVAILABLE)
        self.server.mode = "ok"
        with open(self.box.native("C:\\dati\\vuvidedi.MDB"), "wb") as broken:
            broken.write(b"non un database " * 64)
        with self.subTest("database step failed"):
            self.run_to(3, FAILED)
        self.box.make_database()
        with self.subTest("updated"):
            self.run_to(0, UPDATED)
        with self.subTest("not needed"):
            self.run_to(4, NOT_NEEDED)
        self.box.close()
        self.box = None

    def test_every_outcome_ends_the_process_with_its_status(self):
        for number in range(self.ROUNDS):
            with self.subTest(round=number):
                self.one_round()


if __name__ == "__main__":
    unittest.main()
