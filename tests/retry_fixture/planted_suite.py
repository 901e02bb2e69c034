"""A suite with two planted faults for retry_rules.py, run under the stand-in
wine of bin/: a method whose assertion fails on its first run only, and one
whose pellomar ends before its first report as bin/wine's PLANTED_RUNS say
(once with Wine's 0x54F line, say)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import harness  # noqa: E402


def first_run(name):
    path = os.path.join(os.environ["PLANTED_STATE"], name)
    if os.path.exists(path):
        return False
    open(path, "w").close()
    return True


class Planted(harness.E2ETestCase):
    def test_fails_on_its_first_run(self):
        self.assertFalse(first_run("assertion"), "planted: fails on its first run")

    def test_starts_pellomar(self):
        p = self.start(self.make_install())
        p.expect("1", timeout=10)
        p.send("e\n")
        self.assertEqual(p.wait(10), 0)


def tearDownModule():
    harness.close_wine()
