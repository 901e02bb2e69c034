"""Bad input on the control channel: arbitrary bytes, long lines, the end of
input at any point. pellomar answers as the rules say, keeps running, and
does not spin once its input has ended."""

import random
import unittest

import harness as h
from harness import E2ETestCase

# Share of one core that an idle pellomar may use; a reader that spins on
# the end of input takes a whole core.
IDLE_CPU_PERCENT = 15.0


class BadInput(E2ETestCase):
    def drain(self, p, quiet=1.2, limit=20.0):
        """Reads reports until none came for `quiet` seconds; the digits."""
        got = []
        while True:
            try:
                got.append(p.read_report(quiet))
            except AssertionError as e:
                if "no report within" not in str(e):
                    raise
                return got
            if len(got) > limit / h.STEP:
                raise AssertionError("reports do not stop: %r" % got)

    def assert_responsive(self, p):
        p.send(b"q\n")
        d = p.read_report(3)
        self.assertIn(d, "01234")
        return d

    def test_random_bytes(self):
        inst, kit, p = self.kit_pellomar("2")
        rng = random.Random(1234)
        # No "e" (it ends the program).
        alphabet = bytes(b for b in range(256) if b != ord("e"))
        for _ in range(20):
            data = bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 8192)))
            p.send(data)
        p.send(b"\n")
        got = self.drain(p)
        self.assertTrue(set(got) <= set("01234"), got)
        self.assertTrue(p.running())
        self.assert_responsive(p)
        self.exit_cleanly(p, kit)

    def test_one_megabyte_line(self):
        inst, kit, p = self.kit_pellomar("2")
        p.send(b"x" * (1 << 20) + b"\n")
        got = self.drain(p)
        self.assertTrue(got and set(got) == {"2"}, got)
        self.assertLess(len(got), 10)  # one reply a step at most
        # The line is read in parts of 1023 bytes; each part's first byte counts.
        p.send(b"x" * 1023 + b"1\n")
        got = self.drain(p)
        self.assertEqual(got[-2:], ["3", "4"], got)
        self.assertTrue(set(got[:-2]) <= {"2"}, got)
        self.exit_cleanly(p, kit)

    def test_text_mode_bytes(self):
        """A 0x1A is a query byte like any other, and CR LF is one line end."""
        inst, kit, p = self.kit_pellomar("2")
        p.send(b"\x1a\n")
        p.expect("2")
        p.send(b"\x1a and more\r\nq\n")
        self.assertTrue(set(self.drain(p)) == {"2"})
        # 1022 bytes and CR LF fit one read of 1023 bytes: one connect, no query.
        p.send(b"1" + b"x" * 1021 + b"\r\n")
        p.expect("3", "4", timeout=10)
        p.no_report(1.5)
        # A lone CR stays a byte of the line.
        p.send(b"\rq\n")
        p.expect("4")
        self.exit_cleanly(p, kit)

    def test_end_of_input(self):
        # (name, bytes before the end, reports, whether to show that the
        # state machine still runs: the same wait in each case, shown once)
        cases = [
            ("before the first step", None, [], False),
            ("at once", b"", [], True),
            ("after a command without line end", b"1", ["3", "4"], False),
            ("inside a long line", b"y" * 1500, ["2"], False),
            ("after a high byte", b"\xfe", [], False),
        ]
        for name, data, reports, still_runs in cases:
            with self.subTest(name):
                inst = self.make_install()
                kit = inst.use_kit()
                p = self.start(inst)
                if data is None:
                    p.close_stdin()
                p.expect("2", timeout=10)
                if data:
                    p.send(data)
                p.close_stdin()
                p.expect(*reports, timeout=5)
                p.no_report(1.0)
                self.assertTrue(p.running())
                cpu = h.cpu_percent(p.pid, 2.0)
                self.assertIsNotNone(cpu)
                self.assertLess(cpu, IDLE_CPU_PERCENT, "pellomar spins after the end of its input")
                if still_runs:  # the state machine still runs without input
                    kit.remove_card()
                    p.expect("1", timeout=14)
                p.interrupt()
                self.assertEqual(p.wait(15), 0, p.stderr_text()[-2000:])
                self.assertIn("Interrupted by signal: 2", p.stderr_text())
                self.assertDead(kit.pids(), what="server")


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
