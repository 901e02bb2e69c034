#!/usr/bin/env python3
"""Controller of the virtual smart-card kit, for tests and the demo.

A Kit is a folder with the state file that vscard-server reads at every
request, plus the files the kit's programs write beside it: <state>.pids
(one line per server start), <state>.calls (one line per request) and
token.pids (vtoken-server starts). The Windows build of the kit runs under
Wine, which sees the Linux root as drive Z:; Kit(windows=True) hands out
paths and command lines in that form.

Command line, for scripts:
    kitctl.py show STATE            print the state
    kitctl.py set STATE KEY=VALUE   change knobs (README.md lists them)
    kitctl.py calls STATE           print the call log
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The state file's keys with the server's defaults, in the order written.
DEFAULTS = {
    "readers": "VSCard Reader 0",
    "card": "absent",
    "card2": "absent",
    "atr": "3b80800101",
    "connect_fail": "0",
    "status_fail": "0",
    "no_context": "0",
    "epoch": "0",
}


def free_port():
    """A loopback TCP port that nobody listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def windows_path(path):
    """The path as Wine's programs see it: /tmp/x is Z:\\tmp\\x."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_state(path):
    """The knobs of a state file, defaults for those it lacks."""
    state = dict(DEFAULTS)
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as file:
            for line in file:
                key, equals, value = line.rstrip("\r\n").partition("=")
                if equals and not key.startswith("#"):
                    state[key] = value
    except FileNotFoundError:
        pass
    return state


def write_state(path, state):
    """Replaces the state file in one step, so that no reader sees half of it."""
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "w", encoding="utf-8", errors="surrogateescape", newline="\n") as file:
        for key, value in state.items():
            file.write("%s=%s\n" % (key, value))
    os.replace(temporary, path)


def read_pid_file(path):
    """(host pid, process id) pairs, one per recorded start."""
    pairs = []
    try:
        with open(path, encoding="utf-8") as file:
            for line in file:
                fields = line.split()
                if len(fields) == 2:
                    pairs.append((int(fields[0]), int(fields[1])))
    except FileNotFoundError:
        pass
    return pairs


def pid_alive(pid):
    """True while the host process exists and has not ended (zombies count as ended)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as file:
            return file.read().rpartition(")")[2].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


class Call:
    """One line of the call log: the export name and its key=value fields."""

    def __init__(self, line):
        self.line = line
        parts = line.split("\t")
        self.name = parts[0]
        self.fields = {}
        for part in parts[1:]:
            key, _, value = part.partition("=")
            self.fields.setdefault(key, value)

    def get(self, key, default=None):
        return self.fields.get(key, default)

    def __repr__(self):
        return "Call(%r)" % self.line


def read_calls(path):
    try:
        with open(path, encoding="utf-8", newline="\n") as file:
            return [Call(line.rstrip("\r\n")) for line in file if line.strip()]
    except FileNotFoundError:
        return []


def _command_line(words):
    return " ".join('"%s"' % word if " " in word else word for word in words)


class Kit:
    """A virtual smart-card environment in a folder of its own.

    bin_dir is the folder with the built kit (<build>/testkit); windows selects
    the Windows build run under Wine; root is the kit's folder (a new temporary
    one by default, removed by close()); port is the server's port (a free one
    by default); wine is the program, or the argument list, that runs a
    Windows program. The state starts with one reader and no card.
    """

    def __init__(self, bin_dir, windows=False, root=None, port=None, wine="wine"):
        self.bin_dir = os.path.abspath(bin_dir)
        self.windows = windows
        self.wine = [wine] if isinstance(wine, str) else list(wine)
        self._own_root = root is None
        self.root = os.path.abspath(root or tempfile.mkdtemp(prefix="vscard-kit-"))
        os.makedirs(self.root, exist_ok=True)
        self.port = port or free_port()
        self.state_path = os.path.join(self.root, "state")
        self.pids_path = self.state_path + ".pids"
        self.calls_path = self.state_path + ".calls"
        self.token_pids_path = os.path.join(self.root, "token.pids")
        self._servers = []
        write_state(self.state_path, DEFAULTS)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Ends the servers that this Kit started and removes a temporary root."""
        for process in self._servers:
            if process.poll() is None:
                process.kill()
                process.wait()
        self._servers.clear()
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # Paths and command lines, in the form that the kit's platform uses.

    def target_path(self, path):
        return windows_path(path) if self.windows else os.path.abspath(path)

    def _program(self, name):
        return os.path.join(self.bin_dir, name + (".exe" if self.windows else ""))

    def library(self, variant="vscard"):
        """The client library: vscard, vscard_plain, vscard_noreconnect, vscard_nostatus, vscard_ctl132."""
        name = variant + ".dll" if self.windows else "lib%s.so" % variant
        return self.target_path(os.path.join(self.bin_dir, name))

    def token_library(self, variant="vtoken"):
        """The token library: vtoken or vtoken_noexport."""
        return self.library(variant)

    def server_argv(self, no_listen=False):
        argv = [self.target_path(self._program("vscard-server")), "--port", str(self.port),
                "--state", self.target_path(self.state_path)]
        return argv + ["--no-listen"] if no_listen else argv

    def server_command(self, no_listen=False):
        """The smart-card server's command line, as a configuration file names it."""
        return _command_line(self.server_argv(no_listen))

    def token_server_argv(self):
        return [self.target_path(self._program("vtoken-server")), "--pids", self.target_path(self.token_pids_path)]

    def token_server_command(self):
        """The token server's command line, as a configuration file names it."""
        return _command_line(self.token_server_argv())

    def env(self, base=None):
        """The environment for a process that loads the client library."""
        env = dict(os.environ if base is None else base)
        env["VSCARD_PORT"] = str(self.port)
        # The kit's CSP and PKCS#11 module read the token from the state file.
        env["VSCARD_STATE"] = self.target_path(self.state_path)
        return env

    # The state.

    def state(self):
        return read_state(self.state_path)

    def update(self, **knobs):
        state = self.state()
        state.update({key: str(value) for key, value in knobs.items()})
        write_state(self.state_path, state)

    def set_readers(self, *names):
        """Zero, one or more readers; the card knobs apply to the first two."""
        self.update(readers="|".join(names))

    def insert_card(self, reader=1):
        self.update(**{self._card_key(reader): "present"})

    def remove_card(self, reader=1):
        self.update(**{self._card_key(reader): "absent"})

    def set_in_use(self, reader=1):
        """A card that another application holds: SCARD_STATE_INUSE without PRESENT."""
        self.update(**{self._card_key(reader): "inuse"})

    def set_connect_fail(self, on=True):
        self.update(connect_fail=int(on))

    def set_status_fail(self, on=True):
        self.update(status_fail=int(on))

    def set_no_context(self, on=True):
        self.update(no_context=int(on))

    def bump_epoch(self):
        """Makes every context and card handle issued so far stale; returns the new epoch."""
        epoch = int(self.state()["epoch"]) + 1
        self.update(epoch=epoch)
        return epoch

    KIT_CSP_NAME = "Pellomar Kit CSP"

    def set_token(self, containers, enum_fail=False, container_delay_ms=0):
        """The token of the card in the first reader, as the kit's CSP and
        PKCS#11 module present it while the card is there. containers: a list
        of (name, exchange, signature); name is str or bytes, each key is None
        (no such key), DER bytes (or any bytes), "nocert", "readfail" or "huge"."""
        state = {key: value for key, value in self.state().items() if not key.startswith("container")}
        for number, (name, exchange, signature) in enumerate(containers, 1):
            if isinstance(name, bytes):
                name = name.decode("utf-8", "surrogateescape")
            state["container%d" % number] = name
            for spec, key in (("exchange", exchange), ("signature", signature)):
                if key is not None:
                    state["container%d.%s" % (number, spec)] = (
                        "hex:" + key.hex() if isinstance(key, (bytes, bytearray)) else key)
        state["enum_fail"] = str(int(enum_fail))
        state["container_delay_ms"] = str(container_delay_ms)
        write_state(self.state_path, state)

    @staticmethod
    def _card_key(reader):
        return "card" if reader == 1 else "card%d" % reader

    # What the kit's programs recorded.

    def pids(self):
        """Host pids of every smart-card server start, oldest first (os.kill works on them)."""
        return [host for host, _ in read_pid_file(self.pids_path)]

    def process_ids(self):
        """The platform's process ids of the same starts (Windows ids under Wine)."""
        return [ident for _, ident in read_pid_file(self.pids_path)]

    def alive_pids(self):
        return [pid for pid in self.pids() if pid_alive(pid)]

    def token_pids(self):
        return [host for host, _ in read_pid_file(self.token_pids_path)]

    def calls(self, name=None):
        """The call log, optionally only the calls of one export name."""
        return [call for call in read_calls(self.calls_path) if name is None or call.name == name]

    def clear_calls(self):
        if os.path.exists(self.calls_path):
            os.remove(self.calls_path)

    def kill(self, pid, sig=signal.SIGTERM):
        """Signals a recorded process; False when it was already gone."""
        try:
            os.kill(pid, sig)
            return True
        except ProcessLookupError:
            return False

    def kill_servers(self, sig=signal.SIGTERM):
        for pid in self.alive_pids():
            self.kill(pid, sig)

    # A server of the kit's own, for use without a host that starts one.

    def start_server(self, no_listen=False, wait=True, timeout=15.0):
        """Starts vscard-server and, when wait, waits until it accepts connections."""
        process = self._start(self.server_argv(no_listen))
        if wait and not no_listen:
            self.wait_listening(timeout)
        return process

    def start_token_server(self):
        return self._start(self.token_server_argv())

    def _start(self, argv):
        if self.windows:
            argv = self.wine + argv
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self._servers.append(process)
        return process

    def listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def wait_listening(self, timeout=15.0):
        deadline = time.monotonic() + timeout
        while not self.listening():
            if time.monotonic() > deadline:
                raise TimeoutError("vscard-server is not listening on port %d" % self.port)
            time.sleep(0.02)


def main(argv):
    if len(argv) < 2 or argv[0] not in ("show", "set", "calls"):
        sys.stderr.write(__doc__)
        return 2
    command, path = argv[0], argv[1]
    if command == "set":
        state = read_state(path)
        for item in argv[2:]:
            key, equals, value = item.partition("=")
            if not equals:
                sys.stderr.write("not KEY=VALUE: %s\n" % item)
                return 2
            state[key] = value
        write_state(path, state)
    elif command == "show":
        for key, value in read_state(path).items():
            print("%s=%s" % (key, value))
    else:
        for call in read_calls(path + ".calls"):
            print(call.line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
