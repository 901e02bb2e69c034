"""How long a card may be away before pellomar reports it gone.

The rule works on whole seconds of the last probe that saw the card, with a
probe every 500 ms: a card away for less than 4 s (10 s while connected) is
never gone, one away for longer is reported within about two seconds more.
Measured from the pull, the report can come one probe interval early (the
last probe that saw the card ran up to an interval before the pull), and on a
loaded machine an interval can stretch towards a second: the lower bounds
leave that second. The exact boundaries are unit-tested with a fake clock;
the rule while connected runs end to end here for the Windows build, and on
the real stack (e2e_realstack) for the Linux build."""

import time
import unittest

import harness as h
from harness import E2ETestCase


class CardAway(E2ETestCase):
    def test_while_available(self):
        inst, kit, p = self.kit_pellomar("2")
        kit.remove_card()
        p.no_report(2.5)
        kit.insert_card()
        p.no_report(1.5)  # back in time: no change
        kit.remove_card()
        pulled = time.monotonic()
        p.expect("1", timeout=9)
        away = time.monotonic() - pulled
        self.assertGreater(away, 3.0)
        self.assertLess(away, 7.0)
        self.assertTrue(p.logged("STATE_DEVICE_AVAILABLE: reader disappeared: STATE_DEVICE_NOT_AVAILABLE"))
        kit.insert_card()
        p.expect("2", timeout=3)
        self.exit_cleanly(p, kit)

    @unittest.skipUnless(h.WINDOWS, "on Linux the real stack's suite shows it (e2e_realstack)")
    def test_while_connected(self):
        inst, kit, p = self.kit_pellomar("2")
        p.send("1\n")
        p.expect("3", "4", timeout=3)
        kit.remove_card()
        p.no_report(8.0)
        kit.insert_card()
        p.no_report(1.5)
        self.assertEqual(kit.calls("SCardDisconnect"), [])
        kit.clear_calls()
        kit.remove_card()
        pulled = time.monotonic()
        p.expect("1", timeout=15)
        away = time.monotonic() - pulled
        self.assertGreater(away, 9.0)
        self.assertLess(away, 13.0)
        self.assertTrue(p.logged(
            "STATE_DEVICE_CONNECTED: reader disappeared (after 10 seconds): STATE_DEVICE_NOT_AVAILABLE"))
        # The card was let go.
        self.assertTrue(kit.calls("SCardControl"), kit.calls())
        self.assertTrue(kit.calls("SCardDisconnect"), kit.calls())
        kit.insert_card()
        p.expect("2", timeout=3)
        self.exit_cleanly(p, kit)


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
