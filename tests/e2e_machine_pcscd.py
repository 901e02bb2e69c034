"""The machine's own pcscd, running before any test (with Debian's pid file,
or only a socket that answers, as systemd holds it), survives the real-stack
helpers, a real-stack suite and the real demo, each of which makes a
/run/pcscd of its own (tests/machine_pcscd.py plays the machine)."""

import os
import subprocess
import sys
import unittest

import e2e_realstack
import harness as h
import opensc
import realstack
from harness import E2ETestCase


def setUpModule():
    realstack.private_run()  # before any thread


class MachinesPcscd(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        e2e_realstack.RealStack.setUpClass()
        if realstack.private_run():
            raise unittest.SkipTest(realstack.private_run())

    def machine(self, kind, *command):
        r = subprocess.run([sys.executable, os.path.join(h.REPO, "tests", "machine_pcscd.py"), kind] + list(command),
                           capture_output=True, text=True, timeout=300, cwd=os.path.join(h.REPO, "tests"))
        return r.returncode, r.stdout + r.stderr

    def test_helpers_leave_it_alone(self):
        probe = ("import realstack; realstack.clear_stale_socket(); print('owner:', realstack.socket_owner());"
                 "print('stack:', realstack.private_run())")
        # kind, its pid file (Debian's form: the pid, a line feed, a NUL), who owns the socket
        for kind, pid_file, owner in (("pcscd", r"b'\d+\\n\\x00'", "pcscd pid"),
                                      ("socket", "None", "a process that listens")):
            with self.subTest(kind):
                status, out = self.machine(kind, sys.executable, "-c", probe)
                self.assertEqual(status, 0, out)
                self.assertRegex(out, "pid file %s\n" % pid_file)
                self.assertIn("owner: " + owner, out)
                self.assertIn("stack: None", out)  # a /run/pcscd of its own within the machine's

    def test_a_suite_and_the_demo_leave_it_alone(self):
        suite = [sys.executable, "-m", "unittest", "e2e_realstack.RealStack.test_first_report_insert_connect_disconnect_exit"]
        status, out = self.machine("socket", *suite)
        self.assertEqual(status, 0, out)
        self.assertNotIn("skipped", out)
        if opensc.missing():
            self.skipTest(opensc.missing())
        demo = [sys.executable, os.path.join(h.REPO, "scripts", "demo_real.py"), "--build-dir", h.BUILD_DIR]
        status, out = self.machine("pcscd", *demo)
        self.assertEqual(status, 0, out[-3000:])


if __name__ == "__main__":
    unittest.main()
