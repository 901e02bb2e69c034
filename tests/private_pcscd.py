"""A pcscd of our own that stands in for the machine's system pcscd: run as
root in a private mount namespace whose /run/pcscd is a fresh tmpfs, so its
socket sits where every PC/SC client looks for it without touching the
machine's /run/pcscd or a pcscd that serves it. Programs run inside that
namespace through `command()`; root's programs outside it may reach the
socket through PCSCLITE_CSOCK_NAME (`client_env()`)."""

import os
import subprocess
import time

PCSCD = "/usr/sbin/pcscd"

# /run/pcscd itself is the mount point; where the machine has none, a tmpfs
# over /run holds a new one (only this namespace sees either).
_START = ('if [ -d /run/pcscd ]; then mount -t tmpfs -o mode=0755 tmpfs /run/pcscd; '
          'else mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/pcscd; fi && exec "$0" -f -c "$1"')


def missing():
    """Why no private pcscd can run here, or None."""
    if os.geteuid() != 0:
        return "a private pcscd needs root (a mount namespace)"
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    if r.returncode != 0:
        return "no mount namespace: %s" % r.stderr.decode(errors="replace").strip()
    return None


class PrivatePcscd:
    def __init__(self, readers_dir, log_path):
        self.readers_dir = readers_dir
        self.log_path = log_path
        self.process = None

    def start(self, timeout=10.0):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                             _START, PCSCD, self.readers_dir],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        end = time.monotonic() + timeout
        while not os.path.exists(self.socket()):
            if self.process.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the private pcscd did not start (log %s)" % self.log_path)
            time.sleep(0.05)

    def socket(self):
        return "/proc/%d/root/run/pcscd/pcscd.comm" % self.process.pid

    def client_env(self, env):
        return dict(env, PCSCLITE_CSOCK_NAME=self.socket())

    def command(self, argv):
        """argv run in the pcscd's mount namespace."""
        return ["nsenter", "-t", str(self.process.pid), "-m", "--"] + list(argv)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.process = None
