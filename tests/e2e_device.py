"""pellomar on the virtual smart-card kit: the state reports and the
commands of the control channel."""

import unittest

import harness as h
from harness import E2ETestCase

SCARD_STATE_EMPTY = 0x10


def probes_of_an_empty_reader(kit):
    """The kit's status calls that answered the first reader as empty."""
    return [c for c in kit.calls() if c.name.startswith("SCardGetStatusChange")
            and int(c.get("event", "0"), 16) & SCARD_STATE_EMPTY]


class FirstReport(E2ETestCase):
    def test_first_report_follows_reader_and_card(self):
        cases = [
            ("no reader", dict(readers=[], card=False), "0"),
            ("empty reader", dict(card=False), "1"),
            ("card present", dict(card=True), "2"),
            ("card held by another application", dict(card=False, knobs={"card": "inuse"}), "2"),
            ("card only in the second reader", dict(card=False, readers=["R0", "R1"], knobs={"card2": "present"}), "1"),
            ("reader list longer than 1024 characters", dict(card=True, readers=["R" * 600, "S" * 600]), "0"),
        ]
        for name, options, first in cases:
            with self.subTest(name):
                state = options.pop("knobs", None)
                inst = self.make_install()
                kit = inst.use_kit(**options)
                if state:
                    kit.update(**state)
                p = self.start(inst)
                p.expect(first, timeout=10)
                p.no_report(1.2)  # nothing changes, nothing is written
                self.exit_cleanly(p, kit)

    def test_status_query_failure_counts_as_no_card(self):
        inst, kit, p = self.kit_pellomar()
        kit.set_status_fail(True)
        p.expect("1", timeout=10)
        kit.set_status_fail(False)
        p.expect("2", timeout=5)
        self.exit_cleanly(p, kit)


class Commands(E2ETestCase):
    def test_connect_disconnect_and_answers_in_each_state(self):
        inst, kit, p = self.kit_pellomar("2")
        steps = [
            (b"2\n", ["2"]),          # disconnect while available: the current state
            (b"1\n", ["3", "4"]),     # connect
            (b"1\n", ["4"]),          # connect while connected
            (b"x\n", ["4"]),          # a query
            (b"\n", ["4"]),           # an empty line is a query too
            (b"2\n", ["2"]),          # disconnect
            (b"0\n", ["3", "4"]),     # '0' connects while available ...
            (b"0 and more\n", ["2"]),  # ... and disconnects while connected
        ]
        for data, replies in steps:
            with self.subTest(sent=data):
                p.send(data)
                p.expect(*replies, timeout=5)
                p.no_report(0.7)
        for line in ("STATE_DEVICE_AVAILABLE: connect s_command: >> STATE_DEVICE_CONNECTING",
                     "STATE_DEVICE_CONNECTING: !! STATE_DEVICE_CONNECTED",
                     "STATE_DEVICE_CONNECTED: disconnect s_command: >> STATE_DEVICE_AVAILABLE",
                     "change_vreader(): no CSP name is set..."):
            self.assertTrue(p.logged(line), line)
        connects = kit.calls("SCardConnectA")
        self.assertEqual(len(connects), 2, connects)
        for c in connects:
            self.assertEqual((c.get("share"), c.get("protocols")), ("2", "3"), c)
        controls = kit.calls("SCardControl")
        self.assertEqual(len(controls), 2, kit.calls())
        for c in controls:
            self.assertEqual(c.get("code").upper(), "0XC105EA11", c)
        for c in kit.calls("SCardDisconnect"):
            self.assertEqual(c.get("disposition"), "0", c)
        self.exit_cleanly(p, kit)

    def test_connect_in_a_step_whose_probe_misses_the_card(self):
        inst, kit, p = self.kit_pellomar("2")
        kit.remove_card()
        # Once a probe has found the reader empty, every later step's probe
        # does too, whichever of them takes the command.
        self.assertTrue(h.wait_until(lambda: probes_of_an_empty_reader(kit), 3), kit.calls())
        p.send("1\n")
        p.expect("2", timeout=3)  # not gone long enough for "1"; the command is answered
        kit.insert_card()
        p.no_report(1.5)          # and not retried
        self.assertEqual(kit.calls("SCardConnectA"), [])
        self.exit_cleanly(p, kit)

    def test_three_failed_attempts_then_card_seen_again(self):
        inst, kit, p = self.kit_pellomar("2")
        kit.set_connect_fail(True)
        p.send("1\n")
        p.expect("3", timeout=3)
        p.send("q\n")              # a query while connecting: the state that step leaves
        p.expect("3", timeout=2)
        p.expect("1", timeout=4)   # the fourth step gives up ...
        p.expect("2", timeout=2)   # ... and the next one sees the card again
        self.assertEqual(len(kit.calls("SCardConnectA")), 3, kit.calls("SCardConnectA"))
        self.assertTrue(p.logged("STATE_DEVICE_CONNECTING: connection failed: STATE_DEVICE_NOT_AVAILABLE"))
        self.exit_cleanly(p, kit)

    def test_lines_starting_with_nul_or_high_bytes_get_no_reply(self):
        inst, kit, p = self.kit_pellomar("2")
        for data in (b"\x80\n", b"\xff1\n", b"\x00\n", b"\x00" * 5 + b"1\n", b"\xc3\xa9\n"):
            with self.subTest(sent=data):
                p.send(data)
                p.no_report(1.2)
        # A command that no step saw yet is lost with the high byte after it.
        p.send(b"1\n\x90\n")
        p.no_report(1.5)
        self.assertEqual(kit.calls("SCardConnectA"), [])
        p.send(b"q\n")
        p.expect("2", timeout=2)
        self.exit_cleanly(p, kit)

    def test_two_commands_in_one_step_get_one_reply(self):
        inst, kit, p = self.kit_pellomar("2")
        p.send(b"a\nb\n")
        p.expect("2", timeout=2)
        p.no_report(1.2)
        p.send(b"2\n1\n")  # only the second is seen
        p.expect("3", "4", timeout=3)
        p.no_report(1.0)
        self.exit_cleanly(p, kit)


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
