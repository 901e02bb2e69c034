"""Drives a real pellomar process for the end-to-end suites.

An Install is a temporary folder with a copy of the program, its .conf and
.logkeys files beside it, and a system drive with an sc-log folder. A
Pellomar is one running process of that copy: its standard output is read
byte for byte, its standard error is collected, commands are written to its
standard input.

Environment:
  PELLOMAR_BUILD_DIR  the build tree (default: build/linux of this repository)
  PELLOMAR_TARGET     linux or windows (default: from what the build holds)
  WINEPREFIX ...      for windows, the prefix that scripts/wine-env.sh sets up;
                      each test module copies it and runs its own wineserver.
  PELLOMAR_RETRY_DIR  a folder for the records of tests run once more (see
                      E2ETestCase.run); without it the retry is only printed.

Every process that a test starts carries a tag in its environment
(PELLOMAR_E2E_TAG); clean-up ends only processes that carry the tag of the
current test, by their pid.
"""

import glob
import os
import re
import secrets
import shutil
import sys
import signal
import subprocess
import tempfile
import threading
import time
import traceback
import unittest
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.path.abspath(os.environ.get("PELLOMAR_BUILD_DIR") or os.path.join(REPO, "build", "linux"))


def _detect_target():
    t = os.environ.get("PELLOMAR_TARGET")
    if t:
        return t
    if os.path.exists(os.path.join(BUILD_DIR, "supervisor", "pellomar.exe")):
        return "windows"
    return "linux"


TARGET = _detect_target()
WINDOWS = TARGET == "windows"
EXE = ".exe" if WINDOWS else ""
EOL = b"\r\n" if WINDOWS else b"\n"
STEP = 0.5  # seconds between two state steps

# Linux: run every pellomar in a network namespace of its own, where its
# machine-wide instance guard cannot meet another test's pellomar, so that
# suites run in parallel. PELLOMAR_E2E_ISOLATE=0 turns it off.
ISOLATE = (not WINDOWS and os.environ.get("PELLOMAR_E2E_ISOLATE", "1") != "0"
           and os.geteuid() == 0 and shutil.which("unshare") is not None and shutil.which("ip") is not None)

PROGRAM = os.path.join(BUILD_DIR, "supervisor", "pellomar" + EXE)
sys.path.insert(0, os.path.join(REPO, "testkit"))
import kitctl  # noqa: E402  (the kit's controller)
TESTKIT = os.path.join(BUILD_DIR, "testkit")
LOGREAD = os.path.join(BUILD_DIR, "tools", "logreader", "pellomar-logread" + EXE)


def build_file(*parts):
    return os.path.join(BUILD_DIR, *parts)


def require(path, what=None):
    """Skips the test when a build product is missing."""
    if not os.path.exists(path):
        raise unittest.SkipTest("%s not built: %s" % (what or os.path.basename(path), path))
    return path


def win_path(path):
    """The Wine (Z: drive) spelling of a Unix path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host_path(path):
    """A path as the program under test spells it."""
    return win_path(path) if WINDOWS else os.path.abspath(path)


# --------------------------------------------------------------------------
# Processes

def _proc_environ(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def tagged_pids(tag):
    """Pids of live processes whose environment carries the tag."""
    needle = ("PELLOMAR_E2E_TAG=" + tag).encode()
    own = os.getpid()
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        if pid == own:
            continue
        if needle in _proc_environ(pid) and proc_state(pid) not in (None, "Z"):
            out.append(pid)
    return out


def proc_state(pid):
    """The one-letter state of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return None
    return data[data.rindex(")") + 2:].split()[0]


def proc_cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode("latin-1") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def tagged_servers(tag, program):
    """Live tagged processes whose command line names the program."""
    return sorted(pid for pid in tagged_pids(tag) if any(program in a for a in proc_cmdline(pid)[:2]))


def alive(pid):
    return pid > 0 and proc_state(pid) not in (None, "Z", "X")


def cpu_ticks(pid):
    """utime + stime of a process in clock ticks, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return None
    fields = data[data.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def cpu_percent(pid, seconds):
    """Share of one core that the process used over the interval."""
    t0 = cpu_ticks(pid)
    time.sleep(seconds)
    t1 = cpu_ticks(pid)
    if t0 is None or t1 is None:
        return None
    return 100.0 * (t1 - t0) / os.sysconf("SC_CLK_TCK") / seconds


def vm_hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def wait_until(predicate, timeout, interval=0.05):
    end = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() >= end:
            return v
        time.sleep(interval)


def wait_dead(pids, timeout=5.0):
    """True when none of the pids is alive within the time-out."""
    return wait_until(lambda: not any(alive(p) for p in pids), timeout)


def kill_tagged(tag, sig=signal.SIGKILL):
    for pid in tagged_pids(tag):
        try:
            os.kill(pid, sig)
        except OSError:
            pass


# --------------------------------------------------------------------------
# Wine

class WinePrefix:
    """A private copy of the shared prefix with its own persistent wineserver.

    The instance guard of the Windows build lives in the wineserver, so each
    test module gets its own prefix and never sees another module's pellomar.
    """

    def __init__(self):
        base = os.environ.get("WINEPREFIX")
        self.dir = tempfile.mkdtemp(prefix="pm-e2e-wine-")
        self.prefix = os.path.join(self.dir, "prefix")
        if base and os.path.isdir(base):
            # Hard links: a prefix is large, and Wine replaces rather than
            # rewrites its files, except the registry, which gets copies.
            if subprocess.run(["cp", "-al", base, self.prefix], stderr=subprocess.DEVNULL).returncode != 0:
                shutil.rmtree(self.prefix, ignore_errors=True)
                subprocess.run(["cp", "-a", base, self.prefix], check=True)
            for name in os.listdir(self.prefix):
                path = os.path.join(self.prefix, name)
                if name.endswith(".reg") or name == ".update-timestamp":
                    shutil.copy2(path, path + ".copy")
                    os.replace(path + ".copy", path)
                elif name == "wineserver":
                    os.remove(path)
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": os.environ.get("WINEDEBUG", "-all"),
            # No desktop process (explorer.exe), which would keep a program's pipes
            # open: see scripts/wine-env.sh.
            "WINEDLLOVERRIDES": os.environ.get("WINEDLLOVERRIDES", "mscoree,mshtml=;winedbg.exe,explorer.exe=d"),
        })
        if not (base and os.path.isdir(base)):
            subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        # Files, never pipes, for the first Wine process: its helpers keep them.
        subprocess.run(["wineserver", "-p", "600"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        # The first program also registers the kit's CSP of this build, here
        # rather than only in the shared prefix, whose registry may not be on
        # disk yet when it is copied.
        reg = os.path.join(self.dir, "kit-csp.reg")
        with open(reg, "w") as f:
            f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\%s]\n"
                    "\"Image Path\"=\"%s\"\n\"Type\"=dword:00000001\n"
                    % (kitctl.Kit.KIT_CSP_NAME, win_path(os.path.join(TESTKIT, "vcsp.dll")).replace("\\", "\\\\")))
        subprocess.run(["wine", "reg", "import", win_path(reg)], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120, check=True)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


_wine = None


def wine_env():
    """The environment of the module's Wine prefix (created on first use)."""
    global _wine
    if _wine is None:
        _wine = WinePrefix()
    return _wine.env


def close_wine():
    global _wine
    if _wine is not None:
        _wine.close()
        _wine = None


def base_env():
    env = wine_env() if WINDOWS else dict(os.environ)
    env = dict(env)
    env.pop("PELLOMAR_DEBUG", None)
    return env


def in_own_netns(argv):
    """argv run in a network namespace of its own (with loopback up); the
    same pid all the way: unshare and sh both exec."""
    return ["unshare", "--net", "--", "/bin/sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + list(argv)


def command(program, *args):
    """The argument vector that runs a program of the build."""
    return (["wine", program] if WINDOWS else [program]) + list(args)


# --------------------------------------------------------------------------
# Install

# SystemDrive may be at most 31 characters long (else no log file is
# written); a long TMPDIR does not leave room for that.
MAX_SYSTEM_DRIVE = 31


def short_folder(prefix):
    """A new folder whose path is short enough to be a system drive: under
    the temporary folder when that has room, else under /tmp."""
    base = tempfile.gettempdir()
    if len(os.path.join(base, prefix)) + 8 > MAX_SYSTEM_DRIVE:
        base = "/tmp"
    return tempfile.mkdtemp(prefix=prefix, dir=base)


def random_logkeys():
    return secrets.token_hex(40).upper()


class Install:
    """A folder with pellomar, its configuration and key file beside it."""

    def __init__(self, conf=None, logkeys=True, sc_log=True, name="pellomar", folder=""):
        """folder: the program's folder below the install's own (made here)."""
        require(PROGRAM, "pellomar")
        self.dir = tempfile.mkdtemp(prefix="pm-e2e-")
        self.tag = uuid.uuid4().hex
        self.program = os.path.join(self.dir, folder, name + EXE)
        os.makedirs(os.path.dirname(self.program), exist_ok=True)
        shutil.copy2(PROGRAM, self.program)
        if WINDOWS:
            # Wine sets SystemDrive to C: whatever the environment says, so
            # the log folder is the prefix's C:\sc-log. The module's tests
            # run one after another in their own prefix; each starts empty.
            self.drive = os.path.join(wine_env()["WINEPREFIX"], "drive_c")
            self.sc_log = os.path.join(self.drive, "sc-log")
            shutil.rmtree(self.sc_log, ignore_errors=True)
        else:
            self.drive = short_folder("pm-drive-")
            self.sc_log = os.path.join(self.drive, "sc-log")
        if sc_log:
            os.makedirs(self.sc_log)
        self.keyfile = self.program + ".logkeys"
        if logkeys is True:
            logkeys = random_logkeys()
        if logkeys:
            with open(self.keyfile, "w") as f:
                f.write(logkeys + "\n")
            os.chmod(self.keyfile, 0o600)  # as a key file should be
        self.conf_path = self.program + ".conf"
        self.extra_env = {}
        self.unset_env = ()  # variables that env() leaves out
        self.kit = None
        if conf is not None:
            self.write_conf(conf)

    def use_kit(self, variant="vscard", card=True, no_listen=False, token_server=False, tclib=None,
                readers=None, conf=None):
        """A virtual smart-card kit for this install and a configuration that uses it."""
        require(os.path.join(TESTKIT, "vscard-server" + EXE), "vscard-server")
        kit = kitctl.Kit(TESTKIT, windows=WINDOWS, root=os.path.join(self.dir, "kit"))
        if readers is not None:
            kit.set_readers(*readers)
        if card:
            kit.insert_card()
        settings = {"altscard": kit.library(variant), "altscardservercmd": kit.server_command(no_listen)}
        if token_server:
            settings["tcservercmd"] = kit.token_server_command()
        if tclib:
            settings["tclib"] = tclib if os.sep in tclib or "\\" in tclib else kit.token_library(tclib)
        settings.update(conf or {})
        self.write_conf(settings)
        self.extra_env["VSCARD_PORT"] = str(kit.port)
        self.extra_env["VSCARD_STATE"] = kit.target_path(kit.state_path)
        self.kit = kit
        return kit

    def write_conf(self, conf):
        """conf: a dict of key -> value (written in order), or raw text/bytes."""
        if isinstance(conf, dict):
            conf = "".join("%s=%s\n" % kv for kv in conf.items())
        if isinstance(conf, str):
            conf = conf.encode()
        with open(self.conf_path, "wb") as f:
            f.write(conf)

    def env(self, debug=None, extra=None):
        env = base_env()
        if not WINDOWS:
            env["SystemDrive"] = self.drive
            # The user's configuration and state folders: none of the machine's.
            env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "config")
            env["XDG_STATE_HOME"] = os.path.join(self.dir, "state")
            # The Linux certificate store lives under XDG_DATA_HOME: one per install.
            env["XDG_DATA_HOME"] = os.path.join(self.dir, "data")
            # The instance guard's lock file: one per install, so that suites
            # running in parallel never meet each other's guard.
            env["PELLOMAR_LOCK_FILE"] = os.path.join(self.dir, "pellomar.lock")
            # The session's runtime folder (the token export's socket goes
            # there): one per install, none of the machine's; a test that
            # wants it makes it.
            env["XDG_RUNTIME_DIR"] = os.path.join(self.dir, "run")
        env["PELLOMAR_E2E_TAG"] = self.tag
        env.update(self.extra_env)
        if debug is not None:
            env["PELLOMAR_DEBUG"] = debug
        if extra:
            env.update(extra)
        for name in self.unset_env:
            env.pop(name, None)
        return env

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.sc_log, "*.log.bin")))

    def log_text(self, path=None):
        """The decrypted text of the (only) log file, as str (latin-1)."""
        if path is None:
            files = self.log_files()
            if len(files) != 1:
                raise AssertionError("expected one log file in %s, found %r" % (self.sc_log, files))
            path = files[0]
        return decrypt_log(self.keyfile, path)

    def cleanup(self):
        kill_tagged(self.tag)
        wait_dead(tagged_pids(self.tag), 5)
        shutil.rmtree(self.dir, ignore_errors=True)
        if not WINDOWS:
            shutil.rmtree(self.drive, ignore_errors=True)


def decrypt_log(keyfile, logfile):
    require(LOGREAD, "pellomar-logread")
    args = [host_path(keyfile), host_path(logfile)] if WINDOWS else [keyfile, logfile]
    r = subprocess.run(command(LOGREAD, *args), env=base_env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        raise AssertionError("pellomar-logread failed (%d): %r" % (r.returncode, r.stderr))
    out = r.stdout
    if WINDOWS:
        out = out.replace(b"\r\n", b"\n")
    return out.decode("latin-1")


# --------------------------------------------------------------------------
# A running pellomar

WINE_START_FAILURE_LINE = "launch_server: error 0x0000054F"


class WineStartFailure(AssertionError):
    """A pellomar that Wine failed to start, or failed to start its
    smart-card server for; its test runs once more (E2ETestCase.run)."""

    def __init__(self, message, stderr, cause):
        super().__init__(message)
        self.stderr = stderr
        self.cause = cause


class _Collector(threading.Thread):
    def __init__(self, fd, sink=None):
        super().__init__(daemon=True)
        self.fd = fd
        self.data = bytearray()
        self.cond = threading.Condition()
        self.eof = False
        self.sink = sink
        self.start()

    def run(self):
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.eof = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                if self.sink:
                    self.sink.write(chunk)
                    self.sink.flush()
                self.cond.notify_all()


class Pellomar:
    """One pellomar process of an Install, driven over its pipes."""

    def __init__(self, install, args=(), debug=None, env=None, stdin=subprocess.PIPE, argv0=None,
                 netns_of=None, pipe_launcher=False, cwd=None, wrap=()):
        self.install = install
        self.launched = pipe_launcher
        if pipe_launcher:
            # Windows only: pellomar's standard input becomes a pipe made
            # under Wine, which a cancel releases; pipe_launcher may be a
            # list of the launcher's options.
            launcher = require(build_file("tests", "pm-pipe-launcher.exe"), "pm-pipe-launcher")
            options = list(pipe_launcher) if isinstance(pipe_launcher, (list, tuple)) else []
            argv = ["wine", launcher] + options + [win_path(argv0 or install.program)] + list(args)
        else:
            # wrap: a program that runs pellomar, such as strace (Linux).
            argv = list(wrap) + command(argv0 or install.program, *args)
        if netns_of:
            argv = ["nsenter", "-t", str(netns_of), "-n", "--"] + argv
        elif ISOLATE:
            argv = in_own_netns(argv)
        self.stderr_path = os.path.join(install.dir, "stderr-%d.txt" % int(time.time() * 1000))
        self._stderr_file = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=install.env(debug=debug, extra=env), cwd=cwd or install.dir,
                                     start_new_session=True)
        self.pid = self.proc.pid
        self.started = time.monotonic()
        self._out = _Collector(self.proc.stdout.fileno())
        self._err = _Collector(self.proc.stderr.fileno(), self._stderr_file)
        self._pos = 0  # bytes of stdout consumed by read_report

    # -- standard output ---------------------------------------------------
    def stdout_bytes(self):
        with self._out.cond:
            return bytes(self._out.data)

    def read_report(self, timeout=5.0):
        """The next state digit; the line must be exactly digit + line end."""
        end = time.monotonic() + timeout
        with self._out.cond:
            while True:
                pending = bytes(self._out.data[self._pos:])
                if len(pending) >= 1 + len(EOL):
                    line = pending[:1 + len(EOL)]
                    if line[:1] not in b"01234" or line[1:] != EOL:
                        raise AssertionError("malformed report bytes %r (stdout so far %r)%s"
                                             % (pending, bytes(self._out.data), self._tail()))
                    self._pos += len(line)
                    return line[:1].decode()
                left = end - time.monotonic()
                if left <= 0 or (self._out.eof and len(pending) < 1 + len(EOL)):
                    if pending:
                        raise AssertionError("partial report %r%s" % (pending, self._tail()))
                    message = "no report within %.1f s (eof=%s)%s" % (timeout, self._out.eof, self._tail())
                    cause = self._wine_start_failure()
                    if cause:
                        raise WineStartFailure(message, self.stderr_text(), cause)
                    raise AssertionError(message)
                self._out.cond.wait(min(left, 0.1))

    def expect(self, *digits, timeout=5.0):
        """Reads reports and compares them with the digits, in order."""
        got = []
        for d in digits:
            try:
                got.append(self.read_report(timeout))
            except AssertionError as e:
                raise AssertionError("expected %r, got %r before: %s" % (list(digits), got, e))
        if got != list(digits):
            raise AssertionError("expected reports %r, got %r%s" % (list(digits), got, self._tail()))
        return got

    def no_report(self, seconds):
        """Asserts that no stdout byte arrives during the interval and that
        standard output stays open (a pellomar that ended reports nothing
        either, and fails it too)."""
        end = time.monotonic() + seconds
        with self._out.cond:
            while True:
                if len(self._out.data) > self._pos:
                    raise AssertionError("unexpected output %r%s"
                                         % (bytes(self._out.data[self._pos:]), self._tail()))
                if self._out.eof:
                    raise AssertionError("standard output ended while no report was expected%s" % self._tail())
                if time.monotonic() >= end:
                    return
                self._out.cond.wait(max(0.0, min(0.1, end - time.monotonic())))

    def _wine_start_failure(self):
        """Windows: why this pellomar ended before its first report, when
        Wine is the cause, which it is now and then under load where Windows
        starts the program; else None. Either Wine's CreateProcess failed with
        0x54F ERROR_INTERNAL_ERROR at the launch of the smart-card server, or
        Wine never started pellomar: not a byte on either stream and status
        0, which pellomar never ends with before its first report (its every
        end writes lines first; a crash or an abort before main gives
        another status)."""
        if not WINDOWS or self._pos or self._out.data or not self._out.eof:
            return None
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            return None
        self._err.join(5)
        if WINE_START_FAILURE_LINE in self.stderr_text():
            return WINE_START_CAUSE
        if not self._err.data and self.proc.returncode == 0:
            return WINE_NOT_STARTED_CAUSE
        return None

    def pending_stdout(self):
        with self._out.cond:
            return bytes(self._out.data[self._pos:])

    # -- standard error ----------------------------------------------------
    def stderr_bytes(self):
        with self._err.cond:
            return bytes(self._err.data)

    def stderr_text(self):
        return self.stderr_bytes().replace(b"\r\n", b"\n").decode("latin-1")

    def wait_stderr(self, pattern, timeout=5.0):
        """Waits until stderr matches the regular expression; the match."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            m = rx.search(self.stderr_text())
            if m:
                return m
            if time.monotonic() >= end or (self._err.eof and not self.running()):
                raise AssertionError("stderr never matched %r%s" % (pattern, self._tail()))
            time.sleep(0.05)

    def logged(self, text, timeout=3.0):
        """True once stderr holds the text (it may trail stdout a little)."""
        return bool(wait_until(lambda: text in self.stderr_text(), timeout))

    def _tail(self):
        text = self.stderr_text()
        return "\n--- stderr (last 3000 chars) ---\n" + text[-3000:]

    # -- standard input ----------------------------------------------------
    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    # -- life --------------------------------------------------------------
    def running(self):
        return self.proc.poll() is None

    @property
    def program_pid(self):
        """The pid of pellomar itself (not of a launcher in front of it)."""
        if not self.launched:
            return self.pid
        name = os.path.basename(self.install.program)
        found = wait_until(lambda: [q for q in tagged_pids(self.install.tag)
                                    if q != self.pid and proc_cmdline(q)[:1]
                                    and proc_cmdline(q)[0].replace("\\", "/").endswith("/" + name)], 5)
        if not found:
            raise AssertionError("no pellomar process behind the launcher")
        return found[0]

    def interrupt(self):
        os.kill(self.program_pid, signal.SIGINT)

    def wait(self, timeout=10.0):
        """The exit status (low byte under Wine); fails on a time-out."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("pellomar still running after %.1f s%s" % (timeout, self._tail()))
        self._out.join(5)
        self._err.join(5)
        return rc & 0xFF if WINDOWS else rc

    def kill(self):
        if self.running():
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self.close_stdin()
        self._out.join(5)
        self._err.join(5)
        for stream in (self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass
        self._stderr_file.close()


def send_console_event(install, event):
    """Windows: delivers a console control event (1 Ctrl+Break, 2 close, 5
    log-off, 6 shutdown) to the install's pellomar, found by the process id
    in its log file's name, the way the console does; under Wine no console
    sends them to a program that a test starts."""
    helper = require(build_file("tests", "pm-console-event.exe"), "pm-console-event")
    files = wait_until(install.log_files, 5)
    if not files:
        raise AssertionError("no log file in %s" % install.sc_log)
    pid = int(re.search(r"\.pid([0-9A-F]{8})\.log\.bin$", files[0]).group(1), 16)
    subprocess.run(["wine", helper, str(pid), str(event)], env=install.env(), stdin=subprocess.DEVNULL,
                   check=True, timeout=30)


def run_to_exit(install, args=(), debug=None, env=None, timeout=20.0, stdin_data=b"", cwd=None):
    """Runs pellomar to its end; (status, stdout bytes, stderr text)."""
    p = Pellomar(install, args=args, debug=debug, env=env, cwd=cwd)
    try:
        if stdin_data is not None:
            try:
                p.send(stdin_data)
            except BrokenPipeError:
                pass
        rc = p.wait(timeout)
        return rc, p.stdout_bytes(), p.stderr_text()
    finally:
        p.kill()


# --------------------------------------------------------------------------
# Log text

def log_messages(text):
    """The messages of a decrypted log: the text between the quotes of each
    message line ('*[tid,ms] "text"'), escapes left as written."""
    out = []
    for line in text.split("\n"):
        m = re.match(r'^\*\[\d{4,},\d{8,}\] (.*)$', line)
        if m:
            body = m.group(1)
            if len(body) >= 2 and body[0] == '"' and body[-1] == '"':
                body = body[1:-1]
            out.append(body)
    return out


def end_ms(text):
    """Milliseconds from the first line of the shutdown ("Interrupted by
    signal") to its last "** EXIT **" line, by the log's own clock; None
    without them."""
    times = [(int(m.group(1)), m.group(2)) for m in re.finditer(r'^\*\[\d+,(\d+)\] (.*)$', text, re.M)]
    begun = [ms for ms, body in times if "Interrupted by signal" in body]
    ended = [ms for ms, body in times if "** EXIT **" in body]
    return ended[-1] - begun[0] if begun and ended else None


def server_pids_from_text(text):
    """Smart-card server pids in the order that start-up and shutdown name them."""
    pids = []
    for m in re.finditer(r"ALT SCARD SERVER: .*?; PID=(\d+)|SIGTERM g_altscard_server_pid=(\d+)", text):
        pid = int(m.group(1) or m.group(2))
        if pid and pid not in pids:
            pids.append(pid)
    return pids


class NetNsHolder:
    """A network namespace that outlives the pellomars started in it (Linux,
    with ISOLATE): a sleeping process of the test's tag holds it."""

    def __init__(self, install):
        self.proc = subprocess.Popen(
            ["unshare", "--net", "--", "/bin/sh", "-c", 'ip link set lo up && exec sleep 600'],
            env=install.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.pid = self.proc.pid
        wait_until(lambda: os.readlink("/proc/%d/ns/net" % self.pid) != os.readlink("/proc/self/ns/net"), 5)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


def _wine_start_failure(exc):
    """The WineStartFailure that the exception is, or was raised while
    handling (a wrapper such as expect() keeps it as its context), or None."""
    while exc is not None:
        if isinstance(exc, WineStartFailure):
            return exc
        exc = exc.__cause__ or exc.__context__
    return None


class _HeldFailures:
    """A test result in front of the runner's own that holds back a test's
    failures and errors and its stop, and passes on the rest."""

    def __init__(self, result):
        self._result = result
        self.held = []  # (method name, arguments)

    def __getattr__(self, name):
        return getattr(self._result, name)

    def addFailure(self, test, err):
        self.held.append(("addFailure", (test, err)))

    def addError(self, test, err):
        self.held.append(("addError", (test, err)))

    def addSubTest(self, test, subtest, err):
        if err is None:
            self._result.addSubTest(test, subtest, err)
        else:
            self.held.append(("addSubTest", (test, subtest, err)))

    def stopTest(self, test):
        pass

    def wine_start_failures(self):
        """The WineStartFailure behind each held failure, when every failure
        has one; else an empty list."""
        found = [_wine_start_failure(args[-1][1]) for _, args in self.held]
        return found if found and all(found) else []

    def pass_on(self):
        for name, args in self.held:
            getattr(self._result, name)(*args)
        self.held = []


class _Started:
    """A test result in front of the runner's own for the second run of a
    test that it has seen start already."""

    def __init__(self, result):
        self._result = result

    def __getattr__(self, name):
        return getattr(self._result, name)

    def startTest(self, test):
        pass


def write_retry_record(test_id, cause, result, first_output):
    """Writes the record of a test run once more into PELLOMAR_RETRY_DIR
    (when set): test id, cause, its result and the first run's output."""
    folder = os.environ.get("PELLOMAR_RETRY_DIR")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "%s.%d.%d.txt" % (test_id, os.getpid(), time.monotonic_ns()))
    with open(path, "w", encoding="utf-8", errors="replace") as f:
        f.write("test: %s\ncause: %s\nresult: %s\nfirst output:\n%s" % (test_id, cause, result, first_output))


WINE_START_CAUSE = "Wine's CreateProcess failed with 0x54F at pellomar's server launch, before its first report"
WINE_NOT_STARTED_CAUSE = "Wine did not start pellomar (no byte on standard output or error, status 0)"


class E2ETestCase(unittest.TestCase):
    """Gives each test helpers that clean up after it.

    Windows: a test method whose every failure comes from a pellomar that
    ended before its first report because Wine failed to start it or its
    server (WineStartFailure) runs once more from a fresh set-up; the second
    run's result is the test's. Any other failure stands."""

    maxDiff = 4000

    def run(self, result=None):
        if not WINDOWS or result is None:
            return super().run(result)
        first = _HeldFailures(result)
        super().run(first)
        causes = first.wine_start_failures()
        if not causes:
            first.pass_on()
            result.stopTest(self)
            return result
        first_output = "".join("".join(traceback.format_exception(*args[-1])) for _, args in first.held)
        first_output += "".join("--- pellomar's standard error\n" + c.stderr for c in causes)
        cause = "; ".join(sorted({c.cause for c in causes}))
        print("\n%s: %s; running it once more" % (self.id(), cause), file=sys.stderr, flush=True)
        before = len(result.failures) + len(result.errors)
        second = super().run(_Started(result))
        outcome = "passed on retry" if len(result.failures) + len(result.errors) == before else "failed on retry"
        print("%s: %s" % (self.id(), outcome), file=sys.stderr, flush=True)
        write_retry_record(self.id(), cause, outcome, first_output)
        return second

    def make_install(self, conf=None, **kw):
        inst = Install(conf, **kw)
        self.addCleanup(inst.cleanup)
        return inst

    def start(self, install, *args, **kw):
        p = Pellomar(install, args=args, **kw)
        self.addCleanup(p.kill)
        return p

    def shared_netns(self, install):
        """The pid whose network namespace several pellomars share, or None."""
        if not ISOLATE:
            return None
        holder = NetNsHolder(install)
        self.addCleanup(holder.close)
        return holder.pid

    def kit_pellomar(self, first=None, args=(), debug=None, **kit_options):
        """An install on the kit and a running pellomar; first: the expected first report."""
        inst = self.make_install()
        kit = inst.use_kit(**kit_options)
        p = self.start(inst, *args, debug=debug)
        if first is not None:
            p.expect(first, timeout=10)
        return inst, kit, p

    def exit_cleanly(self, p, kit=None):
        """'e': no report, status 0, every server of the kit ended."""
        p.send("e\n")
        self.assertEqual(p.wait(15), 0, p.stderr_text()[-2000:])
        self.assertEqual(p.pending_stdout(), b"")
        self.assertIn("** EXIT ** pellomar: Interrupted by signal: 15", p.stderr_text())
        if kit is not None:
            self.assertDead(kit.pids() + kit.token_pids(), what="kit server")

    def assertDead(self, pids, timeout=5.0, what="process"):
        pids = [p for p in pids if p]
        self.assertTrue(wait_dead(pids, timeout), "%s still alive: %r" % (what, [p for p in pids if alive(p)]))
