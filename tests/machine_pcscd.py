#!/usr/bin/env python3
"""Plays a machine whose own pcscd holds /run/pcscd, for the tests that show
that nothing of ours touches it. In a /run/pcscd of its own (see
realstack.private_run()) it starts one of

  pcscd   Debian's pcscd in the foreground, with no reader: it writes its
          pid file the Debian way (the pid, a line feed and a NUL);
  socket  a process that listens on pcscd.comm with no pid file, as a
          socket that systemd holds for pcscd,

then runs the command given, and checks that the socket and the pid file
are as they were and that the socket still answers.

    machine_pcscd.py pcscd|socket COMMAND...

Exit status: the command's, or 3 when the machine's pcscd did not survive
it (with a line saying what is gone).
"""

import os
import subprocess
import sys
import tempfile

import realstack
from harness import wait_until


def start(kind, folder):
    if kind == "pcscd":
        readers = os.path.join(folder, "reader.conf.d")
        os.mkdir(readers)
        return subprocess.Popen([realstack.PCSCD, "-f", "-c", readers], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    listener = ("import socket, time\n"
                "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                "s.bind(%r)\ns.listen(64)\nwhile True:\n    s.accept()[0].close()\n" % realstack.PCSCD_SOCKET)
    return subprocess.Popen([sys.executable, "-c", listener], stdin=subprocess.DEVNULL, start_new_session=True)


def snapshot():
    """What must survive: the socket's identity and the pid file's bytes."""
    try:
        st = os.lstat(realstack.PCSCD_SOCKET)
        sock = (st.st_dev, st.st_ino)
    except FileNotFoundError:
        sock = None
    try:
        with open(realstack.PCSCD_PID_FILE, "rb") as f:
            pid_file = f.read()
    except FileNotFoundError:
        pid_file = None
    return sock, pid_file


def main():
    kind, command = sys.argv[1], sys.argv[2:]
    why = realstack.private_run()
    if why:
        print("machine_pcscd: %s" % why, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="pm-machine-pcscd-") as folder:
        daemon = start(kind, folder)
        try:
            if not wait_until(realstack.socket_answers, 10):
                print("machine_pcscd: the machine's %s made no socket" % kind, file=sys.stderr)
                return 2
            before = snapshot()
            print("machine_pcscd: %s listens; pid file %r" % (kind, before[1]), flush=True)
            status = subprocess.run(command).returncode
            gone = []
            if daemon.poll() is not None:
                gone.append("the process ended with status %d" % daemon.returncode)
            if snapshot() != before:
                gone.append("socket or pid file changed: %r, now %r" % (before, snapshot()))
            if not realstack.socket_answers():
                gone.append("the socket does not answer")
            if gone:
                print("machine_pcscd: the machine's %s did not survive: %s" % (kind, "; ".join(gone)),
                      file=sys.stderr)
                return 3
            return status
        finally:
            daemon.terminate()
            daemon.wait(10)


if __name__ == "__main__":
    sys.exit(main())
