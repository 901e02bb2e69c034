"""Which entry points of the client library pellomar binds, seen from the
kit server's call log: every request is named after the export used."""

import re
import unittest

import harness as h
from harness import E2ETestCase


class Binding(E2ETestCase):
    # variant, the names of the list/connect/status calls, the control export (None: not bound)
    CASES = [
        ("vscard", "A", "SCardControl"),
        ("vscard_plain", "", "SCardControl"),
        ("vscard_ctl132", "A", "SCardControl132"),
        ("vscard_nostatus", "A", None),
    ]

    def test_variants(self):
        for variant, suffix, control in self.CASES:
            with self.subTest(variant):
                inst, kit, p = self.kit_pellomar("2", variant=variant, debug="1")
                p.send("1\n")
                p.expect("3", "4", timeout=5)
                p.send("2\n")
                p.expect("2", timeout=5)
                self.exit_cleanly(p, kit)
                names = {c.name for c in kit.calls()}
                for base in ("SCardListReaders", "SCardConnect", "SCardGetStatusChange"):
                    self.assertIn(base + suffix, names)
                    self.assertNotIn(base + ("" if suffix else "A"), names)
                for other in ("SCardControl", "SCardControl132"):
                    if other == control:
                        self.assertIn(other, names)
                    else:
                        self.assertNotIn(other, names)
                # Nothing calls these two, whether bound or not.
                self.assertFalse(names & {"SCardReconnect", "SCardStatus", "SCardStatusA"}, names)
                err = p.stderr_text()
                self.assertIn("loadAltScard(): loaded @ ", err)
                if control is None:
                    self.assertNotIn("card_disconnect(): sending SCardControl", err)
                else:
                    self.assertIn("card_disconnect(): sending SCardControl(IOCTL_SMARTCARD_DISCONNECT_ALL_CARDS)...", err)
                    for c in kit.calls(control):
                        self.assertEqual(c.get("code").upper(), "0XC105EA11", c)


class Refusal(E2ETestCase):
    def test_refused_context_is_named_once_and_restarts_no_server(self):
        """A service that refuses the context (polkit over ssh): one line that
        names polkit's action (on Linux), and the watchdog does not take the
        refusal for a dead server."""
        library = h.build_file("testsupport", "libpcsc_refusing" + (".dll" if h.WINDOWS else ".so"))
        h.require(library, "pcsc_refusing")
        # Windows needs a smart-card server of pellomar's own.
        for server in (True,) if h.WINDOWS else (True, False):
            with self.subTest(own_server=server):
                inst = self.make_install()
                kit = inst.use_kit()
                inst.write_conf({"altscard": h.host_path(library),
                                 "altscardservercmd": kit.server_command() if server else ""})
                p = self.start(inst)
                p.expect("0", timeout=10)  # no reader can be listed
                p.wait_stderr(re.escape("SCARD_W_SECURITY_VIOLATION 0x8010006A)" +
                                        ("\n" if h.WINDOWS else ": polkit does not grant this session the action "
                                         "org.debian.pcsc-lite.access_pcsc\n")), timeout=5)
                # Six more steps: no second line, no server started or given up on.
                p.no_report(3.0)
                err = p.stderr_text()
                self.assertEqual(err.count("SCARD_W_SECURITY_VIOLATION 0x8010006A"), 1, err)
                self.assertNotIn("ALTSCARD server dead?", err)
                self.assertNotIn("(re)opening ALTSCARD SERVER", err)
                self.exit_cleanly(p, kit if server else None)


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
