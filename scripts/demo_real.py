#!/usr/bin/env python3
"""The demo's story on the real Linux stack, told for a person, on the route
that an ordinary user takes.

A pcscd stands in for the system's: started as root, with vsmartcard's vpcd
reader driver on a private port, in a mount namespace of its own whose
/run/pcscd no other process sees (the machine's pcscd is never touched). The
card is the kit's emulated PIV card, the provider OpenSC's PKCS#11 module
through p11-kit (cspname=opensc-pkcs11), as a Linux user with a PIV card has
it. pellomar and its parent, the sample parent examples/parent.py, run as an
ordinary user (an id that no account holds, with a home of its own): its
configuration, log keys, log folder and store are that user's. The demo types
the parent's keys: it inserts a card with a PIV authentication certificate,
a signature certificate and a CA certificate, connects (the two end-entity
certificates appear in the user's store, linked to OpenSC's containers, and
p11tool finds the card's certificates through the p11-kit server that
pellomar starts for the token: p11export=on, as the system's pcscd leaves it
off by default),
disconnects (they leave), pulls the card and ends pellomar; it prints what
OpenSC's pkcs11-tool sees of the card, the user's store as `pellomar-certs
list` shows it to that user after each step, and the user's decrypted log.

    demo_real.py [--build-dir build/linux]      (as root)
"""

import glob
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

from demo_story import REPO, say, set_up


class Session:
    """The user's sample parent: the lines it prints, each told with the
    seconds since the start, and the keys typed into it."""

    def __init__(self, user, argv, console_path):
        self.t0 = time.monotonic()
        with open(console_path, "wb") as console:
            self.process = subprocess.Popen(user.command(argv), env=user.env, cwd=user.home, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=console)
        self.seen = b""

    def stamp(self):
        return "[%5.1f s]" % (time.monotonic() - self.t0)

    def type(self, key, why):
        say("%s typed %-4r %s" % (self.stamp(), key, why))
        self.process.stdin.write(key.encode() + b"\n")
        self.process.stdin.flush()

    def expect(self, start, timeout=30.0):
        """Reads the parent's lines until one starts with start; returns it."""
        end = time.monotonic() + timeout
        while True:
            head, newline, rest = self.seen.partition(b"\n")
            if newline:
                self.seen = rest
                line = head.decode(errors="replace")
                say("%s parent.py: %s" % (self.stamp(), line))
                if line.startswith(start):
                    return line
                continue
            left = end - time.monotonic()
            ready = select.select([self.process.stdout], [], [], left)[0] if left > 0 else []
            chunk = os.read(self.process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                raise SystemExit("demo: the parent printed no line %r" % start)
            self.seen += chunk

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stdin.close()


def show_store(session, user, when):
    lines = user.shell("pellomar-certs list").stdout.splitlines()
    say("%s %s's store %s (pellomar-certs list): %d certificate%s" % (
        session.stamp(), user.name, when, len(lines), "" if len(lines) == 1 else "s"))
    for line in lines:
        say("      " + line)
    return len(lines)


def show_forwarded(session, user):
    """The certificates that p11tool lists as the user through
    p11-kit-client.so, with no way to pcscd of its own, so that only
    pellomar's export of the token can serve it; None when p11tool or the
    client module is not installed."""
    client = sorted(glob.glob("/usr/lib/*-linux-gnu/pkcs11/p11-kit-client.so"))
    if not client or not shutil.which("p11tool"):
        say("      (p11tool or p11-kit-client.so not installed: the forwarded token is not shown)")
        return None
    say("%s the token, as the user's applications find it through p11-kit while connected:" % session.stamp())
    out = user.shell("PCSCLITE_CSOCK_NAME=/nonexistent p11tool --provider %s --list-all-certs" % client[0],
                     check=False).stdout
    labels = [line.strip() for line in out.splitlines() if line.strip().startswith("Label:")]
    for label in labels:
        say("      p11tool --provider p11-kit-client.so: %s" % label)
    return len(labels)


def main():
    set_up(__doc__.split("\n")[0])
    import certs
    import harness as h
    import opensc
    import private_pcscd
    import realstack
    from ordinary_user import OrdinaryUser

    why = realstack.missing() or opensc.missing()
    if why:
        say("demo: the real stack is not complete: %s" % why)
        return 1
    why = private_pcscd.missing()
    if why:
        say("demo: %s: run it as root (sudo bash scripts/demo.sh --real)" % why)
        return 1
    work = tempfile.mkdtemp(prefix="pm-demo-real-")
    os.chmod(work, 0o755)
    tag = os.path.basename(work)
    stack = realstack.Stack(os.path.join(work, "stack"))
    pcscd = private_pcscd.PrivatePcscd(stack.readers, os.path.join(work, "pcscd.log"))
    session = None
    try:
        pcscd.start()
        say("a pcscd as the system's, as root in a mount namespace of its own (vpcd reader on port %d)"
            % stack.port)
        # The package's programs, in a folder on the user's PATH.
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for program in (h.PROGRAM, h.LOGREAD, certs.CERTS_TOOL):
            shutil.copy2(program, bin_dir)
        user = OrdinaryUser(work, pcscd, bin_dir, tag=tag)
        say("an ordinary user, uid %d (no account), home %s" % (user.uid, user.home))
        conf = "altscard=%s\ncspname=%s\np11export=on\n" % (stack.library, opensc.MODULE_NAME)
        user.shell('mkdir -p -m 700 ~/.config/pellomar ~/.local/state/pellomar/log && '
                   'printf "%s" > ~/.config/pellomar/pellomar.conf && '
                   'pellomar-logread --new-keys ~/.config/pellomar/pellomar.logkeys' % conf)
        say("  ~/.config/pellomar/pellomar.conf (no altscardservercmd: the system's pcscd serves PC/SC):")
        for line in conf.splitlines():
            say("    " + line)
        say("  ~/.config/pellomar/pellomar.logkeys: the user's own log keys (pellomar-logread --new-keys)")

        say("making the card's certificates with openssl ...")
        card = []
        for slot, der in (("9A", certs.make_cert("Alice PIV Authentication", kind="notca",
                                                  key_usage="digitalSignature")),
                          ("9C", certs.make_cert("Alice Digital Signature", kind="notca", key="ec",
                                                 key_usage="digitalSignature,nonRepudiation")),
                          ("82", certs.make_cert("PIV Issuing CA", kind="ca-pathlen"))):
            path = os.path.join(work, "card-%s.der" % slot)
            with open(path, "wb") as f:
                f.write(der)
            card.append("--cert=%s=%s" % (slot, path))
        other = os.path.join(work, "other.der")
        with open(other, "wb") as f:
            f.write(certs.make_cert("Someone Else"))
        user.shell("pellomar-certs import %s --provider 'Other CSP' --container elsewhere" % other)

        say("starting the sample parent as that user: python3 examples/parent.py pellomar")
        session = Session(user, ["/usr/bin/python3", os.path.join(REPO, "examples", "parent.py"),
                                 os.path.join(bin_dir, "pellomar")], os.path.join(work, "console.log"))
        session.expect("report 1")
        say("%s a PIV card goes into the reader: 9A, 9C and a CA certificate in retired slot 82" % session.stamp())
        stack.insert_piv_card(*card)
        session.expect("report 2")
        client = pcscd.client_env(dict(os.environ))
        for description, label in opensc.slots(client):
            say("      pkcs11-tool -L: slot %r, token %r" % (description, label))
        for o in opensc.objects(client):
            say("      pkcs11-tool -O: %-6s ID %s  %r  %s" % (o["kind"], o.get("ID"), o.get("label"),
                                                         o.get("Usage", o.get("subject", ""))))
        show_store(session, user, "before the connect")
        session.type("1", "connect: pellomar copies the card's end-entity certificates into the store")
        session.expect("report 4")
        imported = show_store(session, user, "while connected") == 3
        forwarded = show_forwarded(session, user) in (None, 3)
        session.type("2", "disconnect: the card's certificates leave the store, others stay")
        session.expect("report 2")
        removed = show_store(session, user, "after the disconnect") == 1
        say("%s the card is pulled" % session.stamp())
        stack.pull_card()
        session.expect("report 1")
        session.type("e", "exit: pellomar shuts down")
        ended = session.expect("pellomar ended with status") == "pellomar ended with status 0"
        logs = user.shell("ls ~/.local/state/pellomar/log").stdout.split()
        say()
        say("---- the user's log file %s, decrypted by that user with pellomar-logread ----" %
            (logs[0] if logs else "(none)"))
        if logs:
            say(user.shell("pellomar-logread ~/.config/pellomar/pellomar.logkeys ~/.local/state/pellomar/log/%s"
                           % logs[0]).stdout.rstrip("\n"))
        say("----")
        ok = ended and imported and forwarded and removed and len(logs) == 1
        say("demo %s in %.1f s" % ("finished" if ok else "FAILED", time.monotonic() - session.t0))
        return 0 if ok else 1
    except (AssertionError, RuntimeError, SystemExit) as e:
        say("demo failed: %s" % e)
        console = os.path.join(work, "console.log")
        if os.path.exists(console):
            with open(console, errors="replace") as f:
                say(f.read()[-3000:])
        return 1
    finally:
        if session is not None:
            session.close()
        stack.close()
        pcscd.stop()
        h.kill_tagged(tag)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
