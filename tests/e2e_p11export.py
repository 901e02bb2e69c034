"""The connected token offered to the user's applications on Linux: pellomar,
run as an ordinary user with its own pcscd (vpcd and the kit's PIV card,
read by OpenSC's module), starts `p11-kit server` for the token while it is
connected, and the stock clients find the card's certificates through
p11-kit-client.so: `p11tool` through the user's module registry,
`pkcs11-tool`, `ssh-keygen -D` and NSS's `certutil`. The clients'
PCSCLITE_CSOCK_NAME points nowhere, so that only the forward can serve them.

The user is an id that no account of the machine holds; its passwd entry
(ssh-keygen wants one) lies in an overlay of /etc that only this process's
mount namespace sees, and /run/pcscd is that namespace's own
(realstack.private_run()), given to the user for its pcscd."""

import glob
import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time
import unittest

import certs
import harness as h
import opensc
import realstack
from harness import E2ETestCase

CLIENT_MODULES = sorted(glob.glob("/usr/lib/*-linux-gnu/pkcs11/p11-kit-client.so"))
TOOLS = ("p11-kit", "p11tool", "pkcs11-tool", "ssh-keygen", "certutil", "modutil")
DEBIAN_PYTHON = "/usr/bin/python3"  # the interpreter of python3-pykcs11

_uid = None  # the test user's id, set up once by setUpModule
_why_not = None


def setUpModule():
    global _uid, _why_not
    if h.WINDOWS:
        _why_not = "the export is Linux's"
        return
    _why_not = (realstack.missing() or opensc.missing() or realstack.private_run()
                or next(("%s not installed" % t for t in TOOLS if not shutil.which(t)), None)
                or (None if CLIENT_MODULES else "p11-kit-client.so not installed (Debian p11-kit-modules)")
                or pykcs11_missing())
    if _why_not:
        return
    _uid = free_id()
    # The user's pcscd owns the namespace's /run/pcscd, and the user has a
    # passwd entry in the namespace's /etc.
    os.chown(os.path.dirname(realstack.PCSCD_SOCKET), _uid, _uid)
    overlay = tempfile.mkdtemp(prefix="pm-etc-")
    for folder in ("upper", "work"):
        os.makedirs(os.path.join(overlay, folder))
    subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=/etc,upperdir=%s/upper,workdir=%s/work" % (overlay, overlay), "/etc"], check=True)
    with open("/etc/passwd", "a") as f:
        f.write("pm-export:x:%d:%d::/nonexistent:/bin/sh\n" % (_uid, _uid))
    with open("/etc/group", "a") as f:
        f.write("pm-export:x:%d:\n" % _uid)


def pykcs11_missing():
    r = subprocess.run([DEBIAN_PYTHON, "-c", "import PyKCS11"], capture_output=True)
    return "python3-pykcs11 not installed" if r.returncode != 0 else None


def free_id():
    """A user and group id that no account or group of the machine holds."""
    taken = {e.pw_uid for e in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()}
    return next(i for i in range(63000, 64000) if i not in taken)


# A client that keeps a session open: it lists the objects, says so, waits
# for a line, and then says what the same session and a new slot list find.
HOLDER = textwrap.dedent('''\
    import sys, PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(sys.argv[1])
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot)
    print("objects %d" % len(session.findObjects()), flush=True)
    sys.stdin.readline()
    try:
        print("objects %d" % len(session.findObjects()), flush=True)
    except PyKCS11.PyKCS11Error as e:
        print("objects error %s" % e, flush=True)
    try:
        print("slots %d" % len(lib.getSlotList(tokenPresent=True)), flush=True)
    except PyKCS11.PyKCS11Error as e:
        print("slots error %s" % e, flush=True)
''')


class Export(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        if _why_not:
            raise unittest.SkipTest(_why_not)

    def setUp(self):
        self.inst = self.make_install()
        self.stack = realstack.stack_for_test(self, self.inst)
        self.run_dir = os.path.join(self.inst.dir, "run")
        self.home = os.path.join(self.inst.dir, "home")
        self.config = os.path.join(self.inst.dir, "config")
        self.nssdb = os.path.join(self.home, ".pki", "nssdb")
        self.socket = os.path.join(self.run_dir, "p11-kit", "pkcs11")
        self.client = CLIENT_MODULES[0]
        for folder in (self.run_dir, self.home):
            os.makedirs(folder, mode=0o700)
        self.write_conf()
        for folder, _, files in os.walk(self.inst.dir):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.chown(name, _uid, _uid)
        self.inst.unset_env = ("SystemDrive", "PELLOMAR_LOCK_FILE")
        self.inst.extra_env.update({"XDG_RUNTIME_DIR": self.run_dir, "HOME": self.home, "USER": "pm-export"})
        # The user registers the forward once, as the docs say: p11-kit's
        # user module file and the NSS database (~/.pki/nssdb, made here).
        self.as_user([certs.CERTS_TOOL, "register"])
        with open(os.path.join(self.config, "pkcs11", "modules", "pellomar.module")) as f:
            self.assertIn("module: p11-kit-client.so", f.read())
        self.assertIn("pellomar", self.as_user(["modutil", "-list", "-dbdir", "sql:" + self.nssdb]).stdout)
        self.card_file = os.path.join(self.inst.dir, "card-9A.der")
        with open(self.card_file, "wb") as f:
            f.write(certs.make_cert("Alice PIV Authentication", kind="notca"))

    def write_conf(self, **extra):
        conf = {"altscard": self.stack.library, "altscardservercmd": self.stack.server_cmd,
                "cspname": opensc.MODULE_NAME}
        conf.update(extra)
        self.inst.write_conf(conf)

    # -- the user's programs ---------------------------------------------------
    def client_env(self):
        env = self.inst.env()
        env["PCSCLITE_CSOCK_NAME"] = os.path.join(self.inst.dir, "no-pcscd-here")
        return env

    def user_argv(self, argv):
        return ["setpriv", "--reuid", str(_uid), "--regid", str(_uid), "--clear-groups", "--"] + list(argv)

    def as_user(self, argv, check=True):
        r = subprocess.run(self.user_argv(argv), env=self.client_env(), cwd=self.home, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            self.fail("%s: status %d: %s%s" % (argv, r.returncode, r.stdout, r.stderr))
        return r

    def listings(self, uri):
        """What each client lists of the forwarded token: its certificate
        lines (empty when it finds nothing)."""
        p11tool = self.as_user(["p11tool", "--list-all-certs", uri], check=False).stdout
        tool = self.as_user(["pkcs11-tool", "--module", self.client, "-O"], check=False).stdout
        ssh = self.as_user(["ssh-keygen", "-D", self.client], check=False).stdout
        nss = self.as_user(["certutil", "-L", "-h", "all", "-d", "sql:" + self.nssdb], check=False).stdout
        return {
            "p11tool": [l for l in p11tool.splitlines() if "Type: X.509 Certificate" in l],
            "pkcs11-tool": [l for l in tool.splitlines() if l.startswith("Certificate Object")],
            "ssh-keygen": [l for l in ssh.splitlines() if l.strip()],
            "certutil": [l for l in nss.splitlines() if ":" in l and "," in l],
        }

    def assertAllList(self, uri):
        found = self.listings(uri)
        self.assertTrue(all(found.values()), found)

    def assertNoneLists(self, uri, within=1.0):
        found = h.wait_until(lambda: not any(self.listings(uri).values()), within)
        self.assertTrue(found, self.listings(uri))

    def p11kit_pids(self):
        return [pid for pid in h.tagged_pids(self.inst.tag) if h.proc_state(pid) not in ("Z", None)
                and os.path.basename(h.proc_cmdline(pid)[0] if h.proc_cmdline(pid) else "").startswith("p11-kit")]

    def assertNoP11Kit(self):
        self.assertTrue(h.wait_until(lambda: not self.p11kit_pids(), 3), self.p11kit_pids())

    # -- pellomar ----------------------------------------------------------------
    def start_pellomar(self):
        p = h.Pellomar(self.inst, args=self.user_argv([self.inst.program])[1:], argv0="/usr/bin/setpriv",
                       debug="1")
        self.addCleanup(p.kill)
        self.stack.netns_pid = p.pid if h.ISOLATE else None
        p.expect("1", timeout=10)
        return p

    def connect(self, p):
        """Inserts the card and connects; the token's URI, from the export's line."""
        self.stack.insert_piv_card("--cert=9A=%s" % self.card_file)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=20)
        return p.wait_stderr(r"token_export: '(pkcs11:[^']*)' offered on '%s'" % self.socket).group(1)

    # -- the tests ---------------------------------------------------------------
    def test_listed_while_connected_and_gone_after_a_disconnect_even_for_a_held_session(self):
        # A stale socket that a killed server left is replaced.
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        os.makedirs(os.path.dirname(self.socket), mode=0o700)
        os.chown(os.path.dirname(self.socket), _uid, _uid)
        stale.bind(self.socket)
        stale.close()
        os.chown(self.socket, _uid, _uid)
        p = self.start_pellomar()
        uri = self.connect(p)
        self.assertEqual(os.stat(os.path.dirname(self.socket)).st_mode & 0o777, 0o700)
        self.assertAllList(uri)
        holder = subprocess.Popen(self.user_argv([DEBIAN_PYTHON, "-c", HOLDER, self.client]), env=self.client_env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdin.close)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.kill)
        self.assertRegex(holder.stdout.readline(), r"^objects [1-9]")
        p.send("2\n")
        p.expect("2", timeout=10)
        p.wait_stderr(r"token_export: the export of 'pkcs11:[^']*' ended")
        self.assertNoneLists(uri)
        holder.stdin.write("\n")
        holder.stdin.flush()
        after = holder.stdout.read()
        self.assertRegex(after, r"objects (0|error)", after)
        self.assertRegex(after, r"slots (0|error)", after)
        self.assertNoP11Kit()
        self.assertFalse(os.path.exists(self.socket))
        # A new connect exports the token again.
        p.send("1\n")
        p.expect("3", "4", timeout=20)
        self.assertAllList(uri)
        p.send("e\n")
        self.assertEqual(p.wait(15), 0, p.stderr_text()[-2000:])
        self.assertIn("** EXIT ** pellomar: SIGTERM token export ended", p.stderr_text())
        self.assertNoneLists(uri)
        self.assertNoP11Kit()

    def test_gone_after_every_end_of_pellomar(self):
        for end in ("e", signal.SIGTERM, signal.SIGKILL):
            with self.subTest(end=end):
                p = self.start_pellomar()
                uri = self.connect(p)
                self.assertAllList(uri)
                if end == "e":
                    p.send("e\n")
                else:
                    os.kill(p.pid, end)
                p.wait(15)
                self.assertNoneLists(uri)
                self.assertNoP11Kit()
                if end != signal.SIGKILL:
                    self.assertIn("** EXIT ** pellomar: SIGTERM token export ended", p.stderr_text())
                p.kill()
                self.stack.pull_card()

    def test_a_live_socket_of_someone_else_is_left_alone(self):
        os.makedirs(os.path.dirname(self.socket), mode=0o700)
        os.chown(os.path.dirname(self.socket), _uid, _uid)
        foreign = subprocess.Popen(self.user_argv(["p11-kit", "server", "-f", "-n", self.socket, "--provider",
                                                   opensc.module_path(), "pkcs11:token=nobody"]),
                                   env=self.client_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(foreign.stdout.close)
        self.addCleanup(foreign.wait, 10)
        self.addCleanup(foreign.terminate)
        foreign.stdout.readline()  # the server's address: it is bound
        held_by = os.stat(self.socket).st_ino
        p = self.start_pellomar()
        self.stack.insert_piv_card("--cert=9A=%s" % self.card_file)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=20)
        p.wait_stderr(r"token_export: '%s' is a live socket that pellomar did not start, held by PID=\d+ "
                      r"\('p11-kit[^']*'\), uid %d: left alone, the export is off for this run" % (self.socket, _uid))
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)
        self.assertIsNone(foreign.poll(), "the foreign server runs on")
        self.assertEqual(os.stat(self.socket).st_ino, held_by)
        self.assertNotIn("token export ended", p.stderr_text())

    def test_the_export_starts_again_with_the_smart_card_server(self):
        p = self.start_pellomar()
        uri = self.connect(p)
        first = int(p.wait_stderr(r"p11-kit server PID=(\d+), up in").group(1))
        pcscd = h.wait_until(lambda: h.tagged_servers(self.inst.tag, "pcscd"), 3)
        os.kill(pcscd[0], signal.SIGKILL)
        again = p.wait_stderr(r"the smart-card server was started anew: the export of '[^']*' starts again"
                              r"[\s\S]*p11-kit server PID=(\d+), up in", timeout=15)
        self.assertNotEqual(int(again.group(1)), first)
        self.assertTrue(h.wait_dead([first]))
        # The card comes back to the new server; the new export serves it.
        self.stack.insert_piv_card("--cert=9A=%s" % self.card_file)
        self.assertTrue(h.wait_until(lambda: all(self.listings(uri).values()), 10), self.listings(uri))
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)
        self.assertNoP11Kit()

    def test_gone_when_the_card_counts_as_gone(self):
        p = self.start_pellomar()
        uri = self.connect(p)
        self.assertAllList(uri)
        self.stack.pull_card()
        p.expect("1", timeout=20)
        self.assertNoneLists(uri)
        self.assertNoP11Kit()
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)

    def test_a_server_that_does_not_come_up_leaves_the_connect_as_it_is(self):
        # A p11-kit that never binds its socket.
        fake = os.path.join(self.inst.dir, "fake-bin")
        os.makedirs(fake)
        with open(os.path.join(fake, "p11-kit"), "w") as f:
            f.write("#!/bin/sh\nexec sleep 60\n")
        os.chmod(os.path.join(fake, "p11-kit"), 0o755)
        self.inst.extra_env["PATH"] = fake + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        p = self.start_pellomar()
        self.stack.insert_piv_card("--cert=9A=%s" % self.card_file)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=20)
        p.wait_stderr(r"token_export: the p11-kit server PID=(\d+) did not answer on '%s' within 1000 ms: the "
                      r"token is not exported" % self.socket)
        self.assertEqual(h.tagged_servers(self.inst.tag, "sleep"), [])
        p.send("2\n")
        p.expect("2", timeout=10)
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)

    def test_off_by_the_setting(self):
        self.write_conf(p11export="off")
        p = self.start_pellomar()
        self.stack.insert_piv_card("--cert=9A=%s" % self.card_file)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=20)
        self.assertNotIn("offered on", p.stderr_text())
        self.assertFalse(os.path.exists(self.socket))
        self.assertEqual(self.p11kit_pids(), [])
        # Nothing else serves the clients the card: they cannot reach pcscd.
        self.assertEqual(self.listings("pkcs11:token=Alice%20PIV%20Authentication"),
                         {"p11tool": [], "pkcs11-tool": [], "ssh-keygen": [], "certutil": []})
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)


class Missing(E2ETestCase):
    """On the kit: p11-kit not on PATH is said in one line, and nothing starts."""

    def test_a_missing_p11kit_is_said(self):
        if h.WINDOWS:
            self.skipTest("the export is Linux's")
        inst = self.make_install()
        inst.use_kit(conf={"p11export": "on", "cspname": opensc.MODULE_NAME})
        # A PATH without p11-kit (the namespace's unshare kept, for the harness).
        empty = os.path.join(inst.dir, "bin")
        os.makedirs(empty)
        os.symlink(shutil.which("unshare"), os.path.join(empty, "unshare"))
        run = os.path.join(inst.dir, "run")
        os.makedirs(run, mode=0o700)
        p = self.start(inst, debug="1", env={"PATH": empty + ":/usr/sbin:/sbin", "XDG_RUNTIME_DIR": run})
        p.expect("2", timeout=10)
        self.assertTrue(p.logged("token_export: p11export is on but the program p11-kit is missing (packages "
                                 "p11-kit and p11-kit-modules): the token is not exported"), p.stderr_text())
        self.exit_cleanly(p, inst.kit)


if __name__ == "__main__":
    unittest.main()
