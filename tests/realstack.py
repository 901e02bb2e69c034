"""The real Linux smart-card stack for the end-to-end suites and the demo:
pcscd in the foreground with the vpcd reader driver on a private port, and
a card on it, inserted by starting it and pulled by stopping it: vicc's
virtual card, or the kit's emulated PIV card (testkit/piv_card.py, on top of
vicc's modules), which OpenSC's PKCS#11 module reads.

Debian's vicc imports its crypto from `Crypto` while Debian ships the same
library as `Cryptodome`; a private folder with a `Crypto` package that
forwards every import to `Cryptodome` is put on vicc's PYTHONPATH. No system
file is changed.

Only one pcscd can own its socket (/run/pcscd/pcscd.comm) at a time, so every
user of this module holds a machine-wide lock while the stack is up.
"""

import fcntl
import glob
import os
import random
import socket
import subprocess
import time

PCSCD = "/usr/sbin/pcscd"
VICC = "/usr/bin/vicc"
VPCD_DRIVERS = ["/usr/lib/pcsc/drivers/serial/libifdvpcd.so"] + glob.glob("/usr/lib/pcsc/drivers/serial/libifdvpcd.so*")
VICC_MODULES = "/usr/lib/python3/site-packages/virtualsmartcard"
PCSCD_SOCKET = "/run/pcscd/pcscd.comm"
PCSCD_PID_FILE = "/run/pcscd/pcscd.pid"
# One path for every user of the machine, whatever their TMPDIR.
LOCK_PATH = "/tmp/pellomar-e2e-pcscd.lock"
PIV_CARD = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testkit", "piv_card.py")

SHIM = '''\
"""Forwards imports of Crypto.* to the Cryptodome package."""
import importlib
import importlib.abc
import importlib.util
import sys


class _Forward(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path=None, target=None):
        if name.startswith("Crypto."):
            return importlib.util.spec_from_loader(name, self)
        return None

    def create_module(self, spec):
        return importlib.import_module("Cryptodome" + spec.name[len("Crypto"):])

    def exec_module(self, module):
        pass


sys.meta_path.insert(0, _Forward())
'''


def libpcsclite():
    """Path of pcsc-lite's client library, or None."""
    for pattern in ("/usr/lib/*-linux-gnu/libpcsclite.so.1", "/usr/lib*/libpcsclite.so.1", "/lib/*-linux-gnu/libpcsclite.so.1"):
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
    return None


def vpcd_driver():
    for path in VPCD_DRIVERS:
        if os.path.exists(path):
            return path
    return None


def missing():
    """What the stack lacks on this machine, or None when it is complete."""
    if not os.path.exists(PCSCD):
        return "pcscd not installed"
    if not libpcsclite():
        return "libpcsclite.so.1 not found"
    if not vpcd_driver():
        return "vpcd driver not installed"
    if not os.path.exists(VICC) or not os.path.isdir(VICC_MODULES):
        return "vicc not installed"
    r = subprocess.run(["/usr/bin/python3", "-c", "import Cryptodome"], capture_output=True)
    if r.returncode != 0:
        return "python3-pycryptodome not installed"
    return None


def _pcscd_pid_file():
    try:
        with open(PCSCD_PID_FILE) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def _is_pcscd(pid):
    """True when the pid is a live pcscd (not a zombie, not a reused pid)."""
    if pid <= 0:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv0 = f.read().split(b"\0")[0]
    except OSError:
        return False
    state = data[data.rindex(")") + 2:].split()[0]
    return state not in ("Z", "X") and os.path.basename(argv0) == b"pcscd"


def foreign_pcscd():
    """The pid of a running pcscd that owns the socket, or None."""
    pid = _pcscd_pid_file()
    return pid if _is_pcscd(pid) else None


def clear_stale_socket():
    """Removes the socket and pid file that a killed pcscd left behind.

    pcscd refuses to start while its pid file names a live process, and a
    pid of a killed pcscd soon belongs to another process on a busy machine."""
    if os.path.exists(PCSCD_SOCKET) and not foreign_pcscd():
        for path in (PCSCD_SOCKET, PCSCD_PID_FILE):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass


def _port_pair_free(port):
    for p in (port, port + 1):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("0.0.0.0", p))
        except OSError:
            return False
        finally:
            s.close()
    return True


def free_port_pair():
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(20000, 60000)
        if _port_pair_free(port):
            return port
    raise RuntimeError("no free port pair found")


class Stack:
    """Files for one pcscd + vpcd + vicc set-up in a private folder.

    `server_cmd` is pcscd's command line for pellomar's altscardservercmd;
    insert_card() and pull_card() start and stop vicc on the vpcd port."""

    def __init__(self, workdir, env=None):
        self.workdir = workdir
        self.env = dict(env if env is not None else os.environ)
        self.readers = os.path.join(workdir, "reader.conf.d")
        os.makedirs(self.readers, exist_ok=True)
        self.port = free_port_pair()
        with open(os.path.join(self.readers, "vpcd"), "w") as f:
            f.write('FRIENDLYNAME "Virtual PCD"\n')
            f.write("DEVICENAME   /dev/null:0x%04X\n" % self.port)
            f.write("LIBPATH      %s\n" % vpcd_driver())
            f.write("CHANNELID    0x%04X\n" % self.port)
        self.shim = os.path.join(workdir, "crypto-shim")
        os.makedirs(os.path.join(self.shim, "Crypto"), exist_ok=True)
        with open(os.path.join(self.shim, "Crypto", "__init__.py"), "w") as f:
            f.write(SHIM)
        self.library = libpcsclite()
        self.server_cmd = "%s -f -c %s" % (PCSCD, self.readers)
        self.vicc = None
        self.netns_pid = None  # run vicc in the network namespace of this process
        self.vicc_log = os.path.join(workdir, "vicc.log")
        self._lock = None

    # -- exclusive use of pcscd's socket -------------------------------------
    def lock(self, timeout=600):
        self._lock = open(LOCK_PATH, "a+")
        end = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > end:
                    raise RuntimeError("pcscd lock %s held too long" % LOCK_PATH)
                time.sleep(0.2)

    def unlock(self):
        if self._lock:
            self._lock.close()
            self._lock = None

    # -- the card ------------------------------------------------------------
    def vicc_env(self):
        env = dict(self.env)
        paths = [self.shim, VICC_MODULES]
        if env.get("PYTHONPATH"):
            paths.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(paths)
        return env

    def _card_command(self, argv):
        enter = ["nsenter", "-t", str(self.netns_pid), "-n", "--"] if self.netns_pid else []
        return enter + ["/usr/bin/python3"] + argv

    def insert_card(self, timeout=10.0):
        """Starts vicc; it connects to vpcd once pcscd listens on the port."""
        self.pull_card()
        end = time.monotonic() + timeout
        log = open(self.vicc_log, "ab")
        try:
            while True:
                p = subprocess.Popen(self._card_command([VICC, "-t", "iso7816", "-H", "127.0.0.1",
                                                         "-P", str(self.port), "-v"]),
                                     env=self.vicc_env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     start_new_session=True)
                try:
                    p.wait(1.0)  # vicc ends at once when nobody listens
                except subprocess.TimeoutExpired:
                    self.vicc = p
                    return p.pid
                if time.monotonic() > end:
                    raise RuntimeError("vicc could not connect to vpcd on port %d" % self.port)
                time.sleep(0.3)
        finally:
            log.close()

    def insert_piv_card(self, *card_args, timeout=10.0):
        """Starts the kit's PIV card with piv_card.py's arguments (--cert
        SLOT=FILE, ...); returns once it has reached vpcd."""
        self.pull_card()
        end = time.monotonic() + timeout
        with open(self.vicc_log, "ab") as log:
            while True:
                p = subprocess.Popen(self._card_command([PIV_CARD, "--host", "127.0.0.1", "--port", str(self.port),
                                                         "-v"] + list(card_args)),
                                     env=self.vicc_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=log, start_new_session=True)
                if p.stdout.readline().startswith(b"piv_card: connected"):
                    self.vicc = p
                    return p.pid
                p.stdout.close()
                status = p.wait()
                if time.monotonic() > end:
                    raise RuntimeError("the PIV card could not connect to vpcd on port %d (status %d, log %s)"
                                       % (self.port, status, self.vicc_log))
                time.sleep(0.3)

    def pull_card(self):
        if self.vicc is not None:
            if self.vicc.poll() is None:
                self.vicc.terminate()
                try:
                    self.vicc.wait(5)
                except subprocess.TimeoutExpired:
                    self.vicc.kill()
                    self.vicc.wait(5)
            if self.vicc.stdout:
                self.vicc.stdout.close()
            self.vicc = None

    def card_running(self):
        return self.vicc is not None and self.vicc.poll() is None

    def close(self):
        self.pull_card()
        if self._lock:
            clear_stale_socket()
        self.unlock()


def stack_for_test(test, inst):
    """The machine's stack for one test of the install `inst`: locked until
    the test's clean-up closes it; the test is skipped where a pcscd that is
    not the test's own owns the socket."""
    stack = Stack(os.path.join(inst.dir, "stack"), env=inst.env())
    stack.lock()
    test.addCleanup(stack.close)
    other = foreign_pcscd()
    if other:
        test.skipTest("another pcscd (pid %d) owns %s" % (other, PCSCD_SOCKET))
    clear_stale_socket()
    return stack
