"""A log folder that several workstations share (PATHLOGPERS on a share):
each workstation and user writes a file of its own there, so that every
line can be told to who wrote it, whether the runs come one after another
or at the same time."""

import datetime
import os
import unittest

import sandbox
from sandbox import Sandbox, UpdateServer

LOG_FOLDER = "D:\\log\\"
# profile -> (COMPUTERNAME, USERNAME)
WORKSTATIONS = {"anna": ("PC-01", "anna"), "bruno": ("PC-02", "bruno"),
                "carla": ("PC-03", "carla.rossi")}


class SharedLogFolder(unittest.TestCase):

    def setUp(self):
        self.server = UpdateServer()
        self.box = Sandbox()
        self.box.install("C:\\app")
        self.box.ini["MAIN"] = {"PATHLOGPERS": LOG_FOLDER}
        for profile in WORKSTATIONS:
            self.box.write_ini(profile)
        self.box.place_tool()

    def tearDown(self):
        self.box.close()
        self.server.close()

    def start(self, profile, gate=None):
        computer, user = WORKSTATIONS[profile]
        return self.box.start(self.server.url, profile=profile, prepare=False, gate=gate,
                              env={"COMPUTERNAME": computer, "USERNAME": user})

    def finish(self, process, profile):
        out, err = process.communicate(timeout=120)
        self.assertIn(process.returncode, (0, 4), "%s: %s" % (profile, err.decode()))

    def own_file(self, profile):
        today = datetime.date.today().strftime("%Y%m%d")
        computer, user = WORKSTATIONS[profile]
        return "QdLuLir_%s_%s_%s.LOG" % (today, computer, user)

    def runs_in(self, name):
        """The runs of one log file, each the list of its lines (time stamps
        removed); fails unless the file is whole runs, one after another."""
        with open(os.path.join(self.box.native(LOG_FOLDER), name), "rb") as log:
            content = log.read().decode("utf-8")
        self.assertTrue(content.endswith("\r\n"), name)
        runs = []
        for line in content[:-2].split("\r\n"):
            message = line[13:]
            if message.startswith("Start applicazione - file ini: "):
                runs.append([])
            self.assertTrue(runs, "%s: a line before any start: %s" % (name, line))
            runs[-1].append(message)
        for run in runs:
            self.assertTrue(run[-1].startswith("Stop applicazione ....- file ini: "), (name, run))
        return runs

    def assertOwnRuns(self, profile, count):
        """`profile`'s file holds `count` whole runs, all of that profile."""
        ini = "C:\\Users\\%s\\cont.ini" % profile
        runs = self.runs_in(self.own_file(profile))
        self.assertEqual(len(runs), count, runs)
        for run in runs:
            self.assertEqual(run[0], "Start applicazione - file ini: " + ini)
            self.assertEqual(run[-1], "Stop applicazione ....- file ini: " + ini)
            # Nobody else's lines inside: no second start, no other profile.
            others = [line for line in run if any("\\Users\\%s\\" % other in line
                                                  for other in WORKSTATIONS if other != profile)]
            self.assertEqual(others, [], run)

    def test_one_after_another_then_two_at_once(self):
        for profile in WORKSTATIONS:
            self.finish(self.start(profile), profile)
        self.assertEqual(sorted(os.listdir(self.box.native(LOG_FOLDER))),
                         sorted(self.own_file(profile) for profile in WORKSTATIONS))
        for profile in WORKSTATIONS:
            self.assertOwnRuns(profile, 1)
            # Nothing in the profile's own log folder: the setting holds.
            self.assertFalse(os.path.exists(self.box.native("C:\\Users\\%s\\QdLOG" % profile)))

        # Two at once, both with work to do.
        self.box.install("C:\\app")
        gate = os.path.join(self.box.root, "via")
        processes = {profile: self.start(profile, gate) for profile in ("anna", "carla")}
        open(gate, "w").close()
        for profile, process in processes.items():
            self.finish(process, profile)
        self.assertOwnRuns("anna", 2)
        self.assertOwnRuns("bruno", 1)
        self.assertOwnRuns("carla", 2)
        self.assertEqual(len(os.listdir(self.box.native(LOG_FOLDER))), 3)

    def test_a_log_folder_inside_the_profile_keeps_the_days_name(self):
        self.box.ini["MAIN"] = {"PATHLOGPERS": "C:\\Users\\anna\\registro\\"}
        self.box.write_ini("anna")
        self.finish(self.start("anna"), "anna")
        today = datetime.date.today().strftime("%Y%m%d")
        self.assertEqual(os.listdir(self.box.native("C:\\Users\\anna\\registro")),
                         ["QdLuLir_%s.LOG" % today])


if __name__ == "__main__":
    unittest.main(verbosity=2)
