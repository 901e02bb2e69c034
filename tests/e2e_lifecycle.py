"""pellomar on the virtual smart-card kit: shutdown, the server watchdog,
start-up with the token server and library, the instance guard."""

import os
import re
import signal
import time
import unittest

import harness as h
from harness import E2ETestCase


def calls_after_last(kit, name):
    """The kit's calls after the last one of the name."""
    calls = kit.calls()
    last = max((i for i, c in enumerate(calls) if c.name == name), default=len(calls))
    return calls[last + 1:]


class Shutdown(E2ETestCase):
    def test_exit_command_while_connected(self):
        inst, kit, p = self.kit_pellomar("2")
        p.send("1\n")
        p.expect("3", "4", timeout=3)
        server = kit.pids()
        self.assertEqual(len(server), 1)
        kit.clear_calls()
        self.exit_cleanly(p, kit)
        text = p.stderr_text()
        self.assertRegex(text, r"Interrupted by signal: 15; g_altscard_server_pid=\d+, g_tc_server_pid=0")
        self.assertIn("** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0", text)
        # The card was let go on the way out.
        self.assertTrue(kit.calls("SCardControl"), kit.calls())
        self.assertTrue(kit.calls("SCardDisconnect"), kit.calls())
        log = h.log_messages(inst.log_text())
        self.assertIn("** EXIT ** pellomar: SIGTERM g_altscard_server_pid=%d" % kit.process_ids()[0], log)

    def test_ctrl_c(self):
        inst, kit, p = self.kit_pellomar("2", token_server=True)
        p.send("1\n")
        p.expect("3", "4", timeout=3)
        kit.clear_calls()
        p.interrupt()
        self.assertEqual(p.wait(15), 0, p.stderr_text()[-2000:])
        # The main loop goes on while the handler works, so a step may still
        # report the server's end ("0") before the process is gone.
        self.assertRegex(p.pending_stdout(), re.compile(b"^([0-4]" + re.escape(h.EOL) + b")*$"))
        text = p.stderr_text()
        self.assertIn("** EXIT ** pellomar: Interrupted by signal: 2", text)
        if h.WINDOWS:
            # A read of a Linux pipe cannot be cancelled under Wine: the
            # reader is terminated (test_wine_pipe_reader_is_cancelled has
            # the cancelled path).
            self.assertRegex(text, r"SIGTERM TerminateThread\(s_hThread=0x[0-9a-f]+\)\.\.\.")
            self.assertNotIn("exited...", text)
        else:
            self.assertRegex(text, r"SIGTERM s_hThread=0x[0-9a-f]+ exited\.\.\.")
            self.assertIn("SIGTERM normal exit(0) mode...", text)
        self.assertTrue(kit.calls("SCardDisconnect"), kit.calls())
        self.assertEqual(len(kit.token_pids()), 1)
        self.assertDead(kit.pids() + kit.token_pids(), what="server")

    def test_wine_pipe_reader_is_cancelled(self):
        if not h.WINDOWS:
            self.skipTest("Wine only: the Linux build's reader is cancelled in test_ctrl_c")
        for how in ("exit command", "Ctrl+C"):
            with self.subTest(how):
                inst = self.make_install()
                kit = inst.use_kit()
                p = self.start(inst, pipe_launcher=True)
                p.expect("2", timeout=10)
                if how == "Ctrl+C":
                    p.interrupt()
                else:
                    p.send("e\n")
                self.assertEqual(p.wait(15), 0, p.stderr_text()[-2000:])
                text = p.stderr_text()
                self.assertRegex(text, r"SIGTERM s_hThread=0x[0-9a-f]+ exited\.\.\.")
                self.assertNotIn("TerminateThread", text)
                self.assertDead(kit.pids(), what="server")

    def test_exit_without_connection_still_sends_the_control_request(self):
        inst, kit, p = self.kit_pellomar("1", card=False)
        kit.clear_calls()
        self.exit_cleanly(p, kit)
        controls = kit.calls("SCardControl")
        self.assertEqual(len(controls), 1, kit.calls())
        self.assertEqual(controls[0].get("code").upper(), "0XC105EA11")


class Watchdog(E2ETestCase):
    def test_server_killed_while_connected_is_restarted(self):
        inst, kit, p = self.kit_pellomar("2")
        p.send("1\n")
        p.expect("3", "4", timeout=3)
        first = kit.pids()
        self.assertEqual(len(first), 1)
        # The watchdog pass right after the report checks the context with
        # the first call after the connect; killed once that is in, the
        # server is first missed by the next state step, half a step later.
        self.assertTrue(h.wait_until(lambda: calls_after_last(kit, "SCardConnectA"), 3), kit.calls())
        os.kill(first[0], signal.SIGKILL)
        p.expect("0", timeout=5)
        p.expect("2", timeout=8)  # the new server has the card from the state file
        now = kit.pids()
        self.assertEqual(len(now), 2, now)
        self.assertTrue(h.alive(now[1]))
        for line in ("STATE_DEVICE_CONNECTED: STATE_DEVICE_NOT_CONFIGURED",
                     "check_altscard_server_alive(): detected invalid context. ALTSCARD server dead?",
                     "check_altscard_server_alive(): checking g_altscard_server_pid=%d..." % kit.process_ids()[0],
                     "check_altscard_server_alive():(re)opening ALTSCARD SERVER: "):
            self.assertTrue(p.logged(line), line)
        p.send("1\n")
        p.expect("3", "4", timeout=3)
        self.exit_cleanly(p, kit)
        self.assertIn("** EXIT ** pellomar: SIGTERM g_altscard_server_pid=%d" % kit.process_ids()[1], p.stderr_text())

    def test_stale_context_is_replaced_in_the_same_call(self):
        inst, kit, p = self.kit_pellomar("2")
        kit.bump_epoch()  # as if the server had restarted under a live context
        p.send("q\n")
        p.expect("2", timeout=3)
        p.wait_stderr(r"get_valid_context: context not anymore valid: ")
        p.no_report(1.0)
        self.assertEqual(len(kit.pids()), 1)  # no restart was needed
        self.exit_cleanly(p, kit)

    def test_server_without_context_is_not_started_without_bound(self):
        inst, kit, p = self.kit_pellomar("0", no_listen=True)
        m = p.wait_stderr(r"check_altscard_server_alive\(\): (\d+) servers still running: not \(re\)opening", 15)
        bound = int(m.group(1))
        self.assertGreaterEqual(bound, 1)
        started = len(kit.pids())
        time.sleep(3)  # a window of observation: six watchdog passes, none may start a server
        self.assertLessEqual(len(kit.alive_pids()), bound)
        self.assertEqual(len(kit.pids()), started, "servers started while the bound was reached")
        self.assertLessEqual(h.cpu_percent(p.pid, 1.0), 20.0)
        self.exit_cleanly(p, kit)


class StartupOnKit(E2ETestCase):
    def test_library_without_reconnect_ends_start_up_through_shutdown(self):
        inst = self.make_install()
        kit = inst.use_kit(variant="vscard_noreconnect")
        rc, out, err = h.run_to_exit(inst, debug="1")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"")
        self.assertIn("Error loading ALT SCARD: %s!" % kit.library("vscard_noreconnect"), err)
        self.assertRegex(err, r"loadAltScard\(\): pSCardReconnect @ (\(nil\)|0+|0x0)\n")
        self.assertIn("** EXIT ** pellomar: Interrupted by signal: 15", err)
        self.assertEqual(len(kit.pids()), 1)
        self.assertDead(kit.pids(), what="server")

    def test_token_server_and_library(self):
        inst, kit, p = self.kit_pellomar("2", token_server=True, tclib="vtoken")
        p.wait_stderr(r"TC SERVER: .*vtoken-server.*; PID=\d+")
        self.assertTrue(p.logged("STARTUP: initializing TC LIB"))
        p.wait_stderr(r"TC LIB loaded@ \S+!")
        tokens = kit.token_pids()
        self.assertEqual(len(tokens), 1)
        self.assertTrue(h.alive(tokens[0]))
        self.exit_cleanly(p, kit)
        self.assertRegex(p.stderr_text(), r"SIGTERM g_tc_server_pid=[1-9]\d*: res=0")

    def test_token_library_that_cannot_be_used(self):
        libraries = (("without C_GetTInterface", None),
                     ("missing", h.host_path("/nonexistent/pm-e2e/tc" + (".dll" if h.WINDOWS else ".so"))))
        for name, tclib in libraries:
            with self.subTest(name):
                inst = self.make_install()
                kit = inst.use_kit(token_server=True, tclib=tclib or "vtoken_noexport")
                tclib = tclib or kit.token_library("vtoken_noexport")
                rc, out, err = h.run_to_exit(inst)
                self.assertEqual(rc, 0, err)
                self.assertEqual(out, b"")
                self.assertIn("Error loading TC LIB: %s!" % tclib, err)
                # The loader's reason only where the library did not load.
                self.assertEqual("load_library: '%s': " % tclib in err, name == "missing", err[-1500:])
                self.assertIn("** EXIT ** pellomar: Interrupted by signal: 15", err)
                self.assertDead(kit.pids() + kit.token_pids(), what="server")

    def test_second_instance_refuses_to_start(self):
        inst = self.make_install()
        kit = inst.use_kit()
        netns = self.shared_netns(inst)
        p = self.start(inst, netns_of=netns)
        p.expect("2", timeout=10)
        other = self.make_install()
        other_kit = other.use_kit()
        q = self.start(other, netns_of=netns)
        self.assertEqual(q.wait(15), 0, q.stderr_text())
        err = q.stderr_text()
        self.assertIn("another instance already exists\n\n", err)
        self.assertNotIn("Winsock initialised.", err)
        self.assertEqual(q.stdout_bytes(), b"")
        self.assertEqual(other_kit.pids(), [])  # no server was started
        # The first one is untouched.
        p.send("q\n")
        p.expect("2", timeout=3)
        self.exit_cleanly(p, kit)
        # With the first one gone the name is free again.
        r = self.start(other, netns_of=netns)
        r.expect("2", timeout=10)
        self.exit_cleanly(r, other_kit)


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
