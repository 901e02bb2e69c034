"""A token provider (the PKCS#11 module on Linux, the CSP on Windows) that
misbehaves: a call that never returns does not keep pellomar from ending in
order, and sizes and counts beyond any token's are skipped with a line."""

import os
import signal
import time
import unittest

import certs
import harness as h
from harness import E2ETestCase

READER = "VSCard Reader 0"
PREFIX = "\\\\.\\%s\\" % READER


def setUpModule():
    global C
    C = {name: certs.make_cert(name) for name in ("alice", "leftover")}


class ProviderTestCase(E2ETestCase):
    def kit_install(self):
        inst = self.make_install()
        kit = inst.use_kit(conf={"cspname": certs.kit_csp_name()})
        kit.set_token([("alice", C["alice"], None)])
        store = certs.Store(inst)
        store.clear()
        self.addCleanup(store.clear)
        return inst, kit, store

    def linked(self, store):
        return {e.thumbprint for e in store.list(provider=certs.kit_csp_name())}


class HangingProvider(ProviderTestCase):
    def test_a_call_that_never_returns_does_not_hold_up_the_end(self):
        # Windows ends on Ctrl+C (Wine ends a process at once on SIGTERM).
        stop = signal.SIGINT if h.WINDOWS else signal.SIGTERM
        ways = [("initialize", "exit command"), ("slot_list", "signal")]
        if h.WINDOWS:
            # The system ends a process 5 s after its console closed: the
            # step is waited for less.
            ways.append(("slot_list", "console closed"))
        for call, way in ways:
            with self.subTest(call=call, way=way):
                inst, kit, store = self.kit_install()
                kit.update(token_hang=call)
                p = self.start(inst)
                p.expect("2", timeout=10)
                # A certificate of an earlier connection, still in the store.
                store.put(C["leftover"], provider=certs.kit_csp_name(), container=PREFIX + "old")
                p.send("1\n")
                p.expect("3", timeout=10)
                p.wait_stderr("enumerating all certificates", timeout=10)
                if way == "exit command":
                    p.send("e\n")
                elif way == "signal":
                    os.kill(p.program_pid, stop)
                else:
                    h.send_console_event(inst, 2)
                self.assertEqual(p.wait(30), 0, p.stderr_text()[-3000:])
                text = p.stderr_text()
                wait_ms = 2000 if way == "console closed" else 5000
                self.assertIn("a state step has held s_state_lock for %d ms" % wait_ms, text)
                print("%s, %s: the end took %s ms" % (call, way, h.end_ms(inst.log_text())))
                if not h.WINDOWS:  # there the closing of the job ends pellomar first
                    self.assertIn("SIGTERM TerminateProcess EXIT mode...", text)
                self.assertEqual(p.pending_stdout(), b"")
                self.assertEqual(self.linked(store), set())
                self.assertDead(kit.pids(), what="kit server")


    def test_a_second_end_with_the_provider_hung_still_removes_them(self):
        # Windows: a second Ctrl+C; Linux: any second ending signal.
        first, second = (signal.SIGINT, signal.SIGINT) if h.WINDOWS else (signal.SIGTERM, signal.SIGINT)
        inst, kit, store = self.kit_install()
        kit.update(token_hang="slot_list")
        p = self.start(inst)
        p.expect("2", timeout=10)
        store.put(C["leftover"], provider=certs.kit_csp_name(), container=PREFIX + "old")
        p.send("1\n")
        p.expect("3", timeout=10)
        p.wait_stderr("enumerating all certificates", timeout=10)
        os.kill(p.program_pid, first)
        p.wait_stderr("Interrupted by signal: %d" % first, timeout=10)
        sent = time.monotonic()
        os.kill(p.program_pid, second)
        self.assertEqual(p.wait(10), 0, p.stderr_text()[-3000:])
        took = time.monotonic() - sent
        text = p.stderr_text()
        self.assertIn("signal %d during the end: the certificates go through the store alone" % second, text)
        self.assertNotIn("a state step has held s_state_lock", text)  # the 5 s wait was cut short
        self.assertEqual(self.linked(store), set())
        self.assertDead(kit.pids(), what="kit server")
        self.assertLess(took, 2.0)
        print("the forced end took %.0f ms" % (took * 1000))


class HugeProvider(ProviderTestCase):
    def test_sizes_and_counts_beyond_any_token_are_skipped_with_a_line(self):
        if h.WINDOWS:
            faults = [("attributes", "is larger than the 0x00100000 bytes taken"),
                      ("search", "the CSP enumerates more than 256 containers: the rest are skipped")]
        else:
            faults = [("slots", "C_GetSlotList: the module reports 1099511627776 slots"),
                      ("attributes", "has 1099511627776 bytes, more than the 65536 read"),
                      ("search", "C_FindObjects: the search finds more than 4096 objects: the slot is skipped")]
        inst, kit, store = self.kit_install()
        p = self.start(inst)
        p.expect("2", timeout=10)
        for fault, line in faults:
            with self.subTest(fault):
                kit.update(token_huge=fault)
                p.send("1\n")
                p.expect("3", "4", timeout=30)
                self.assertTrue(p.logged(line), p.stderr_text()[-3000:])
                self.assertEqual(self.linked(store), set())
                p.send("2\n")
                p.expect("2", timeout=5)

        # Still alive and well: the same token without the fault, and a
        # certificate larger than any token's beside it.
        kit.update(token_huge="none", container2="big", **{"container2.exchange": "huge"})
        p.send("1\n")
        p.expect("3", "4", timeout=10)
        self.assertEqual(self.linked(store), {certs.thumbprint(C["alice"])})
        self.assertTrue(p.logged("change_vreader(): a certificate of dwCertLen=0xFFFFFFFF is larger than the "
                                 "0x00100000 bytes taken: '%sbig' skipped" % PREFIX), p.stderr_text()[-3000:])
        self.exit_cleanly(p, kit)
        self.assertEqual(self.linked(store), set())


if __name__ == "__main__":
    unittest.main()
