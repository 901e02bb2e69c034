"""The "Running on Linux" steps of docs/linux.md as an ordinary user runs them, word
for word where the machine allows: a user made for the test, with a home of
its own, against a "system" pcscd (ours, as root, in a private mount
namespace with its own /run/pcscd: the machine's is never touched) that
holds the kit's PIV card in vpcd's reader, OpenSC's module through p11-kit.
The package's programs are the build's, copied into a folder on the user's
PATH in place of /usr/bin; the sample parent is the tree's. The user's
passwd entry, the package's /etc/pellomar/pellomar.conf, edited as step 2
says, and root's key file beside it lie in an overlay of /etc that only that
namespace sees: the machine's /etc is not changed."""

import glob
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import certs
import harness as h
import opensc
import private_pcscd
import realstack
from ordinary_user import free_id

READER = "Virtual PCD 00 00"


class RunningOnLinux(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if h.WINDOWS:
            raise unittest.SkipTest("the README's Linux steps")
        why = realstack.missing() or opensc.missing() or private_pcscd.missing()
        if why:
            raise unittest.SkipTest(why)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pm-readme-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.tag = os.path.basename(self.work)
        self.addCleanup(h.kill_tagged, self.tag)
        self.user = "pm-readme"
        self.home = os.path.join(self.work, "home")
        self.uid = self.gid = free_id()
        run_dir = os.path.join(self.work, "run")
        self.bin = os.path.join(self.work, "bin")
        for folder in (self.home, run_dir):
            os.makedirs(folder, mode=0o700)
            os.chown(folder, self.uid, self.gid)
        # Step 1: the package's programs, the tree's sample parent.
        os.makedirs(self.bin)
        for program in (h.PROGRAM, h.LOGREAD, certs.CERTS_TOOL):
            shutil.copy2(program, self.bin)
        self.parent = os.path.join(self.work, "parent.py")
        shutil.copy2(os.path.join(h.REPO, "examples", "parent.py"), self.parent)

        self.stack = realstack.Stack(os.path.join(self.work, "stack"))
        self.pcscd = private_pcscd.PrivatePcscd(self.stack.readers, os.path.join(self.work, "pcscd.log"))
        self.pcscd.start()
        self.addCleanup(self.pcscd.stop)
        self.addCleanup(self.stack.pull_card)
        self.install_system_configuration()
        # A session's environment: the user's own home and runtime folder.
        self.env = {"PATH": "%s:/usr/bin:/bin" % self.bin, "HOME": self.home, "USER": self.user,
                    "LOGNAME": self.user, "XDG_RUNTIME_DIR": run_dir, "LANG": "C.UTF-8",
                    "PELLOMAR_E2E_TAG": self.tag}

    def install_system_configuration(self):
        """As the package and root leave it: the shipped configuration with
        its cspname line switched on, and root's key file beside it (0600)."""
        overlay = os.path.join(self.work, "etc-overlay")
        for folder in ("upper", "work"):
            os.makedirs(os.path.join(overlay, folder))
        shipped = os.path.join(h.REPO, "cmake", "install", "pellomar.conf")
        script = ('mount -t overlay overlay -o lowerdir=/etc,upperdir="$0/upper",workdir="$0/work" /etc && '
                  'echo "$3:x:$4:$4::$5:/bin/sh" >> /etc/passwd && echo "$3:x:$4:" >> /etc/group && '
                  'mkdir -p /etc/pellomar && sed "s/^#cspname=/cspname=/" "$1" > /etc/pellomar/pellomar.conf && '
                  '"$2" --new-keys /etc/pellomar/pellomar.logkeys')
        subprocess.run(self.pcscd.command(["/bin/sh", "-c", script, overlay, shipped, h.LOGREAD, self.user,
                                           str(self.uid), self.home]), check=True, capture_output=True)

    def as_user(self, argv):
        """argv run by the user, in the system pcscd's mount namespace and a
        network namespace of its own (pellomar's instance guard is per
        network namespace)."""
        user = ["setpriv", "--reuid", str(self.uid), "--regid", str(self.gid), "--clear-groups", "--"] + argv
        return self.pcscd.command(h.in_own_netns(user) if h.ISOLATE else user)

    def shell(self, script):
        r = subprocess.run(self.as_user(["/bin/sh", "-c", script]), env=self.env, cwd=self.home,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, "%s: %s%s" % (script, r.stdout, r.stderr))
        return r.stdout

    def test_the_steps_as_written(self):
        self.stack.insert_piv_card("--cert=9A=%s" % self.card_cert())
        # Step 2 is the system's configuration. Step 3, as the user:
        self.assertEqual(self.shell("id -un").strip(), self.user)
        self.shell("mkdir -p -m 700 ~/.config/pellomar ~/.local/state/pellomar/log")
        self.shell("pellomar-logread --new-keys ~/.config/pellomar/pellomar.logkeys")
        # Step 4: the sample parent, keys typed as a user would.
        with open(os.path.join(self.work, "parent.err"), "wb") as err:
            parent = subprocess.Popen(self.as_user(["python3", self.parent, os.path.join(self.bin, "pellomar")]),
                                      env=self.env, cwd=self.home, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=err)
        self.addCleanup(parent.stdout.close)
        self.addCleanup(parent.kill)
        self.read_until(parent, "report 2: a card is in the reader")
        parent.stdin.write(b"1\n")
        parent.stdin.flush()
        self.read_until(parent, "report 4: connected")
        listed = self.shell("pellomar-certs list --provider opensc-pkcs11")
        self.assertIn("\\\\.\\%s\\PIV AUTH pubkey" % READER, listed)
        parent.stdin.write(b"e\n")
        parent.stdin.close()
        self.read_until(parent, "pellomar ended with status 0")
        self.assertEqual(parent.wait(20), 0)
        self.assertEqual(self.shell("pellomar-certs list"), "", "the end takes the certificates out again")
        # The log, in the user's own folder, read with the user's own keys.
        logs = glob.glob(os.path.join(self.home, ".local/state/pellomar/log/*.log.bin"))
        self.assertEqual(len(logs), 1)
        text = self.shell("pellomar-logread ~/.config/pellomar/pellomar.logkeys %s" % logs[0])
        self.assertIn("STATE_DEVICE_CONNECTED", text)
        self.assertIn("read_config: configuration file '/etc/pellomar/pellomar.conf' read", text)

    def card_cert(self):
        path = os.path.join(self.work, "card-9A.der")
        with open(path, "wb") as f:
            f.write(certs.make_cert("Alice PIV Authentication", kind="notca"))
        return path

    def read_until(self, process, want, timeout=30):
        """Reads the parent's lines until one starts with want."""
        end = time.monotonic() + timeout
        seen = b""
        while True:
            lines = seen.decode(errors="replace").splitlines()
            if any(line.startswith(want) for line in lines):
                return
            left = end - time.monotonic()
            ready = select.select([process.stdout], [], [], max(left, 0))[0] if left > 0 else []
            chunk = os.read(process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                with open(os.path.join(self.work, "parent.err"), "rb") as f:
                    console = f.read().decode(errors="replace")
                self.fail("no %r in %r; console:\n%s" % (want, seen, console[-3000:]))
            seen += chunk


if __name__ == "__main__":
    unittest.main()
