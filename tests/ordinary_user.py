"""An ordinary user of a private "system" pcscd (private_pcscd.py): an id
that no account holds, a home and a runtime folder of its own, and its
programs run in that pcscd's mount namespace, as a user's session reaches
the machine's pcscd. Nothing of the machine's /etc is changed."""

import grp
import os
import pwd
import random
import subprocess

import harness as h


def free_id():
    """A user and group id that the machine gives no one."""
    while True:
        candidate = random.randrange(61000, 64000)
        try:
            pwd.getpwuid(candidate)
            continue
        except KeyError:
            pass
        try:
            grp.getgrgid(candidate)
        except KeyError:
            return candidate


class OrdinaryUser:
    """work: a folder of root's that others may enter; the user's home and
    runtime folder are made in it. bin goes first on the user's PATH."""

    def __init__(self, work, pcscd, bin_dir, name="pm-user", tag=None):
        self.name = name
        self.pcscd = pcscd
        self.uid = self.gid = free_id()
        self.home = os.path.join(work, "home")
        run_dir = os.path.join(work, "run")
        for folder in (self.home, run_dir):
            os.makedirs(folder, mode=0o700)
            os.chown(folder, self.uid, self.gid)
        self.env = {"PATH": "%s:/usr/bin:/bin" % bin_dir, "HOME": self.home, "USER": name, "LOGNAME": name,
                    "XDG_RUNTIME_DIR": run_dir, "LANG": "C.UTF-8"}
        if tag:
            self.env["PELLOMAR_E2E_TAG"] = tag

    def command(self, argv):
        """argv run by the user, in the pcscd's mount namespace (and in a
        network namespace of its own where the suites isolate pellomar's
        instance guard, which is per network namespace)."""
        user = ["setpriv", "--reuid", str(self.uid), "--regid", str(self.gid), "--clear-groups", "--"] + list(argv)
        return self.pcscd.command(h.in_own_netns(user) if h.ISOLATE else user)

    def shell(self, script, check=True):
        """Runs a shell script as the user in its home; returns its result."""
        r = subprocess.run(self.command(["/bin/sh", "-c", script]), env=self.env, cwd=self.home,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError("%s: status %d: %s%s" % (script, r.returncode, r.stdout, r.stderr))
        return r
