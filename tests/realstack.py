"""The real Linux smart-card stack for the end-to-end suites and the demo:
pcscd in the foreground with the vpcd reader driver on a private port, and
a card on it, inserted by starting it and pulled by stopping it: vicc's
virtual card, or the kit's emulated PIV card (testkit/piv_card.py, on top of
vicc's modules), which OpenSC's PKCS#11 module reads.

Debian's vicc imports its crypto from `Crypto` while Debian ships the same
library as `Cryptodome`; the kit's `Crypto` package that forwards every
import to `Cryptodome` (testkit/crypto_shim) is put on vicc's PYTHONPATH. No
system file is changed.

pcscd and its clients meet at /run/pcscd/pcscd.comm, which only one pcscd
can own. Each user of this module first gives its process a mount namespace
of its own (private_run()), in which /run/pcscd is an empty folder of its
own: its pcscd never meets the machine's or another run's, and whatever it
removes there is its own. A pcscd or socket found there anyway counts as
someone else's unless it is plainly stale (see clear_stale_socket()).
"""

import ctypes
import errno
import glob
import os
import random
import re
import shutil
import socket
import subprocess
import time

PCSCD = "/usr/sbin/pcscd"
VICC = "/usr/bin/vicc"
VPCD_DRIVERS = ["/usr/lib/pcsc/drivers/serial/libifdvpcd.so"] + glob.glob("/usr/lib/pcsc/drivers/serial/libifdvpcd.so*")
VICC_MODULES = "/usr/lib/python3/site-packages/virtualsmartcard"
PCSCD_SOCKET = "/run/pcscd/pcscd.comm"
PCSCD_PID_FILE = "/run/pcscd/pcscd.pid"
TESTKIT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "testkit")
PIV_CARD = os.path.join(TESTKIT, "piv_card.py")
CRYPTO_SHIM = os.path.join(TESTKIT, "crypto_shim")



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


_CLONE_NEWNS = 0x00020000
_MS_NOSUID, _MS_NODEV, _MS_NOEXEC, _MS_REC, _MS_PRIVATE = 0x2, 0x4, 0x8, 0x4000, 0x40000
_private = None  # None: not tried yet; "": done; else why it could not be done


def private_run():
    """Gives this process, and every process that it starts from now on, a
    mount namespace of its own with an empty /run/pcscd (a tmpfs mounted
    over the machine's, or, where the machine has no /run/pcscd, over /run
    with an empty pcscd and lock folder in it). Returns None when that is
    done (also when it was done before), else why not: it needs root, and a
    process that has started no thread yet (call it from setUpModule)."""
    global _private
    if _private is None:
        _private = _enter_private_run()
    return _private or None


def _enter_private_run():
    if os.geteuid() != 0:
        return "a private /run/pcscd needs root (a mount namespace of its own)"
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]

    def mount(source, target, fstype, flags, data=None):
        if libc.mount(source, target.encode(), fstype, flags, data) != 0:
            raise OSError(ctypes.get_errno(), "mount %s" % target)

    try:
        if libc.unshare(_CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
        # Nothing mounted here from now on reaches the machine.
        mount(b"none", "/", None, _MS_REC | _MS_PRIVATE)
        target = os.path.dirname(PCSCD_SOCKET)
        if not os.path.isdir(target):
            target = os.path.dirname(target)
        mount(b"tmpfs", target, b"tmpfs", _MS_NOSUID | _MS_NODEV | _MS_NOEXEC, b"mode=0755")
        if target != os.path.dirname(PCSCD_SOCKET):
            os.mkdir(os.path.dirname(PCSCD_SOCKET), 0o755)
            os.mkdir(os.path.join(target, "lock"))
            os.chmod(os.path.join(target, "lock"), 0o1777)
    except OSError as e:
        return "no private /run/pcscd: %s" % e
    return ""


def pcscd_pid_file():
    """The pid that pcscd's pid file names, or 0. Read tolerantly: Debian's
    pcscd writes the pid, a line feed and a NUL."""
    try:
        with open(PCSCD_PID_FILE, "rb") as f:
            m = re.match(rb"\s*(\d+)", f.read(64))
    except OSError:
        return 0
    return int(m.group(1)) if m else 0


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
    """The pid of a running pcscd that the pid file names, or None."""
    pid = pcscd_pid_file()
    return pid if _is_pcscd(pid) else None


def socket_answers(path=PCSCD_SOCKET):
    """True when something listens on the socket (a connect is taken)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(2.0)
    try:
        s.connect(path)
        return True
    except socket.timeout:
        return True  # a full backlog: someone listens
    except OSError as e:
        return e.errno not in (errno.ECONNREFUSED, errno.ENOENT, errno.ENOTSOCK)
    finally:
        s.close()


def systemd_owns_socket():
    """True where systemd runs and holds pcscd's socket unit active."""
    if not os.path.isdir("/run/systemd/system") or not shutil.which("systemctl"):
        return False
    r = subprocess.run(["systemctl", "is-active", "--quiet", "pcscd.socket"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def socket_owner():
    """Who owns pcscd's socket, in words, or None when nobody does: a live
    pcscd that the pid file names, a socket that answers, or (outside a
    private /run/pcscd) systemd's pcscd.socket."""
    pid = foreign_pcscd()
    if pid:
        return "pcscd pid %d" % pid
    if socket_answers():
        return "a process that listens on %s" % PCSCD_SOCKET
    if _private is None or _private:
        if systemd_owns_socket():
            return "systemd's pcscd.socket"
    return None


def clear_stale_socket():
    """Removes the socket and pid file that a killed pcscd left behind, and
    nothing that someone owns (socket_owner()).

    pcscd refuses to start while its pid file names a live process, and a
    pid of a killed pcscd soon belongs to another process on a busy machine."""
    if os.path.lexists(PCSCD_SOCKET) and not socket_owner():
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
        self.library = libpcsclite()
        self.server_cmd = "%s -f -c %s" % (PCSCD, self.readers)
        self.vicc = None
        self.netns_pid = None  # run vicc in the network namespace of this process
        self.vicc_log = os.path.join(workdir, "vicc.log")

    # -- the card ------------------------------------------------------------
    def vicc_env(self):
        env = dict(self.env)
        paths = [CRYPTO_SHIM, VICC_MODULES]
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
        clear_stale_socket()


def stack_for_test(test, inst):
    """The stack for one test of the install `inst`, closed by the test's
    clean-up. The test is skipped without a private /run/pcscd (call
    private_run() in setUpModule) or where someone owns pcscd's socket."""
    why = private_run()
    if why:
        test.skipTest(why)
    owner = socket_owner()
    if owner:
        test.skipTest("%s owns %s" % (owner, PCSCD_SOCKET))
    stack = Stack(os.path.join(inst.dir, "stack"), env=inst.env())
    test.addCleanup(stack.close)
    clear_stale_socket()
    return stack
