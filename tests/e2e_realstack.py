"""pellomar on the real Linux smart-card stack: pcscd (started by pellomar as
its smart-card server, or the system's, started before it) with the vpcd
reader driver, pcsc-lite's client library as the alternative PC/SC library,
and the vicc virtual card."""

import glob
import grp
import os
import pwd
import signal
import subprocess
import time
import unittest

import certs
import harness as h
import realstack
import softhsm
from harness import E2ETestCase


def setUpModule():
    realstack.private_run()  # before any thread; stack_for_test() skips with its reason


class RealStack(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        if h.WINDOWS:
            raise unittest.SkipTest("the real stack is Linux's")
        why = realstack.missing()
        if why:
            raise unittest.SkipTest(why)

    def setUp(self):
        self.inst = self.make_install()
        self.stack = realstack.stack_for_test(self, self.inst)
        self.inst.write_conf({"altscard": self.stack.library, "altscardservercmd": self.stack.server_cmd})

    def start_pellomar(self):
        p = self.start(self.inst, debug="1")
        self.stack.netns_pid = p.pid if h.ISOLATE else None
        return p

    def expect_first(self, p, digit):
        """The first report; on failure says who holds pcscd's socket."""
        try:
            p.expect(digit, timeout=8)
        except AssertionError as e:
            raise AssertionError("%s\n(pcscd pid file names %r, our servers %r)"
                                 % (e, realstack.foreign_pcscd(), h.tagged_servers(self.inst.tag, "pcscd")))

    def current_server(self):
        """The one live pcscd of this test (0 when there is none or several)."""
        pids = h.wait_until(lambda: h.tagged_servers(self.inst.tag, "pcscd"), 3)
        return pids[0] if len(pids) == 1 else 0

    def test_first_report_insert_connect_disconnect_exit(self):
        p = self.start_pellomar()
        self.expect_first(p, "1")  # the reader is listed, no card
        self.stack.insert_card()
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=8)
        p.wait_stderr(r"STATE_DEVICE_CONNECTING: !! STATE_DEVICE_CONNECTED")
        p.send("2\n")
        p.expect("2", timeout=8)
        self.assertTrue(p.logged("card_disconnect(): sending SCardControl(IOCTL_SMARTCARD_DISCONNECT_ALL_CARDS)..."))
        server = self.current_server()
        self.assertTrue(h.alive(server))
        p.send("e\n")
        self.assertEqual(p.wait(10), 0)
        self.assertEqual(p.pending_stdout(), b"")
        self.assertDead([server], what="pcscd")
        text = self.inst.log_text()
        self.assertIn("STATE_DEVICE_CONNECTED: disconnect s_command: >> STATE_DEVICE_AVAILABLE", h.log_messages(text))

    def test_card_pulled_while_connected(self):
        p = self.start_pellomar()
        self.expect_first(p, "1")
        self.stack.insert_card()
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", timeout=8)
        # pellomar times the 10 s from the last probe that saw the card: the
        # connecting step's, which comes after report 3 and before the import,
        # however long that takes.
        connecting = time.monotonic()
        p.expect("4", timeout=16)
        self.stack.pull_card()
        p.expect("1", timeout=16)
        self.assertGreater(time.monotonic() - connecting, 9.5)  # by whole seconds, more than 10
        p.wait_stderr(r"STATE_DEVICE_CONNECTED: reader disappeared \(after 10 seconds\): STATE_DEVICE_NOT_AVAILABLE")
        p.interrupt()
        self.assertEqual(p.wait(10), 0)
        self.assertIn("Interrupted by signal: 2", p.stderr_text())

    def test_server_killed_is_restarted(self):
        p = self.start_pellomar()
        self.expect_first(p, "1")
        self.stack.insert_card()
        p.expect("2", timeout=8)
        first = self.current_server()
        self.assertTrue(h.alive(first))
        time.sleep(h.STEP / 2)  # the next state step is the first to miss it
        os.kill(first, signal.SIGKILL)
        p.expect("0", timeout=8)
        # The watchdog starts a new pcscd; the reader comes back empty (vicc
        # ended with the old server's connection).
        p.expect("1", timeout=10)
        second = self.current_server()
        self.assertNotEqual(second, first)
        self.assertTrue(h.alive(second))
        self.assertTrue(p.logged("check_altscard_server_alive(): detected invalid context. ALTSCARD server dead?"))
        self.stack.insert_card()
        p.expect("2", timeout=8)
        p.send("e\n")
        self.assertEqual(p.wait(10), 0)
        self.assertDead([first, second], what="pcscd")

    def test_token_certificates_enter_the_store_on_connect_and_leave_on_disconnect(self):
        if softhsm.missing():
            self.skipTest(softhsm.missing())
        # A SoftHSM2 token labelled with the vpcd reader's name: the reader
        # prefix of the enumeration selects it.
        hsm = softhsm.SoftHsm(os.path.join(self.inst.dir, "hsm"), "Virtual PCD 00 00")
        hsm.init_token()
        work = os.path.join(self.inst.dir, "hsm")
        alice = softhsm.make_credential(work, "alice", "Alice")
        bob = softhsm.make_credential(work, "bob", "Bob")
        ca = softhsm.make_credential(work, "ca", "Token CA", ca=True, path_len=0)
        hsm.add_credential(b"\x01", alice)
        hsm.add_credential(b"\x02", bob, exchange=False)
        hsm.add_credential(b"\x03", ca)
        self.inst.extra_env.update(hsm.extra_env())
        self.inst.write_conf({"altscard": self.stack.library, "altscardservercmd": self.stack.server_cmd,
                              "cspname": softhsm.MODULE_NAME})
        store = certs.Store(self.inst)
        store.put(certs.make_cert("someone else"), provider="Other CSP", container="x")

        p = self.start_pellomar()
        self.expect_first(p, "1")
        self.stack.insert_card()
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=15)
        linked = {e.thumbprint: e for e in store.list(provider=softhsm.MODULE_NAME)}
        prefix = "\\\\.\\Virtual PCD 00 00\\"
        self.assertEqual({t: (e.key_spec, e.container) for t, e in linked.items()},
                         {certs.thumbprint(alice.cert): ("1", prefix + "alice"),
                          certs.thumbprint(bob.cert): ("2", prefix + "bob")})
        self.assertIn("ImportCert_cb: IS A CA CERTIFICATE: path len = 0", p.stderr_text())
        p.send("2\n")
        p.expect("2", timeout=8)
        self.assertEqual(store.list(provider=softhsm.MODULE_NAME), [])
        self.assertEqual(len(store.list()), 1, "the other provider's certificate stays")
        p.send("e\n")
        self.assertEqual(p.wait(10), 0)


class SystemPcscdStack(E2ETestCase):
    """The stack with the system's pcscd: started before pellomar, as socket
    activation would start it, and not pellomar's child."""

    @classmethod
    def setUpClass(cls):
        RealStack.setUpClass()

    def setUp(self):
        self.inst = self.make_install()
        self.stack = realstack.stack_for_test(self, self.inst)
        self.system = subprocess.Popen(self.stack.server_cmd.split(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=self.inst.env(), start_new_session=True)
        self.addCleanup(self.end_system_pcscd)
        if not h.wait_until(lambda: os.path.exists(realstack.PCSCD_SOCKET), 10):
            self.fail("the stand-in system pcscd made no socket")

    def end_system_pcscd(self):
        self.system.terminate()
        try:
            self.system.wait(10)
        except subprocess.TimeoutExpired:
            self.system.kill()
            self.system.wait(10)


class SystemPcscd(SystemPcscdStack):
    def test_without_a_server_command_pellomar_uses_the_systems_pcscd(self):
        self.inst.write_conf({"altscard": self.stack.library})
        p = self.start(self.inst, debug="1")
        p.expect("1", timeout=8)
        self.assertIn("ALT SCARD SERVER CMD not set in conf file: no smart-card server is started", p.stderr_text())
        self.assertNotIn("opening ALT SCARD SERVER", p.stderr_text())
        self.stack.insert_card()
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=8)
        p.send("e\n")
        self.assertEqual(p.wait(10), 0)
        self.assertIsNone(self.system.poll(), "the system's pcscd is not pellomar's to end")

    def test_its_own_pcscd_that_ends_at_once_is_logged_with_its_status(self):
        self.inst.write_conf({"altscard": self.stack.library, "altscardservercmd": self.stack.server_cmd})
        p = self.start(self.inst, debug="1")
        # pcscd finds the system's daemon and ends; pellomar goes on with it.
        p.expect("1", timeout=8)
        p.wait_stderr(r"launch_server: the server PID=\d+ \('%s'\) ended \d+ ms after its start with exit "
                      r"status [1-9]\d*; run its command by hand" % realstack.PCSCD, timeout=8)
        p.send("e\n")
        self.assertEqual(p.wait(10), 0)


def free_id():
    """A user and group id of the system range that no account or group
    holds."""
    taken = {e.pw_uid for e in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
    return next(i for i in range(64000, 65000) if i not in taken)


class OrdinaryUser(SystemPcscdStack):
    """pellomar run by a user made for the test, with the system's pcscd:
    its store, log folder and lock file are that user's."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("running as another user needs root")
        super().setUp()
        # An id that no account of the machine has: pellomar needs no
        # passwd entry, and the machine's /etc stays as it is.
        self.uid = self.gid = free_id()
        self.user = "pm-e2e-%s" % self.inst.tag[:8]
        # Its own folders, as a desktop session gives them; no SystemDrive,
        # no lock file named for it.
        self.run_dir = os.path.join(self.inst.dir, "run")
        self.log_dir = os.path.join(self.inst.dir, "state", "pellomar", "log")
        os.makedirs(self.run_dir, mode=0o700)
        os.makedirs(self.log_dir, mode=0o700)
        for folder, _, files in os.walk(self.inst.dir):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, self.uid, self.gid)
        self.inst.unset_env = ("SystemDrive", "PELLOMAR_LOCK_FILE")
        self.inst.extra_env.update({"XDG_RUNTIME_DIR": self.run_dir, "HOME": "/nonexistent", "USER": self.user})

    def test_store_log_and_lock_are_the_users(self):
        self.inst.write_conf({"altscard": self.stack.library})
        as_user = ["--reuid", str(self.uid), "--regid", str(self.gid), "--clear-groups", "--", self.inst.program]
        p = h.Pellomar(self.inst, args=as_user, argv0="/usr/bin/setpriv", debug="1")
        self.addCleanup(p.kill)
        p.expect("1", timeout=8)
        self.stack.insert_card()
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=8)
        lock = os.path.join(self.run_dir, "pellomar.lock")
        store = os.path.join(self.inst.dir, "data", "pellomar", "MY", ".Default")
        for path in (lock, store):
            self.assertEqual(os.stat(path).st_uid, self.uid, path)
        p.send("e\n")
        self.assertEqual(p.wait(10), 0, p.stderr_text()[-2000:])
        logs = glob.glob(os.path.join(self.log_dir, "*.log.bin"))
        self.assertEqual(len(logs), 1, os.listdir(self.log_dir))
        self.assertEqual(os.stat(logs[0]).st_uid, self.uid)
        self.assertIn("STATE_DEVICE_CONNECTING: !! STATE_DEVICE_CONNECTED", self.inst.log_text(logs[0]))


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
