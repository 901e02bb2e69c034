#!/usr/bin/env python3
"""A run of pellomar on the virtual smart-card kit, told for a person.

This program is pellomar's parent process: it writes pellomar's
configuration and key file, starts it, plays the card and the user (insert
a card whose token holds two key containers, connect, disconnect, pull the
card, exit), prints every command it sends and every report it reads with
its meaning, the user's personal certificate store after each step (the
token's certificates appear on connect and leave on disconnect), and at the
end the decrypted log file.

    demo.py [--build-dir build/linux]
"""

import argparse
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MEANING = {
    "0": "no usable reader (no PC/SC context or no reader listed)",
    "1": "the reader is there, it holds no card",
    "2": "a card is present, not connected",
    "3": "connecting to the card",
    "4": "connected to the card",
}


def say(text=""):
    print(text, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))
    args = ap.parse_args()
    os.environ["PELLOMAR_BUILD_DIR"] = os.path.abspath(args.build_dir)
    os.environ.setdefault("PELLOMAR_TARGET", "linux")
    # The demo's pellomar runs in the machine's own network namespace.
    os.environ["PELLOMAR_E2E_ISOLATE"] = "0"
    sys.path.insert(0, os.path.join(REPO, "tests"))
    import certs
    import harness as h

    inst = h.Install()
    p = None
    t0 = time.monotonic()

    def stamp():
        return "[%5.1f s]" % (time.monotonic() - t0)

    def report(timeout=10.0):
        d = p.read_report(timeout)
        say("%s pellomar reports %s   %s" % (stamp(), d, MEANING[d]))
        return d

    def expect(*digits, timeout=10.0):
        for want in digits:
            got = report(timeout)
            if got != want:
                raise SystemExit("demo: expected report %s, got %s" % (want, got))

    def send(line, why):
        say("%s parent sends %-4r %s" % (stamp(), line, why))
        p.send(line.encode() + b"\n")

    def show_store(when):
        entries = store.list()
        say("%s user's personal store %s: %d certificate%s" % (stamp(), when, len(entries),
                                                              "" if len(entries) == 1 else "s"))
        for e in entries:
            say("      %s  key spec %s  provider %r  container %r  %s" % (
                e.thumbprint[:16], e.key_spec, e.provider, e.container, e.subject))
        return entries

    try:
        kit = inst.use_kit(card=False, conf={"cspname": certs.kit_csp_name()})
        say("making the token's certificates with openssl ...")
        kit.set_token([("alice", certs.make_cert("Alice Example"), None),
                       ("bob", None, certs.make_cert("Bob Example"))])
        store = certs.Store(inst)
        store.put(certs.make_cert("Someone Else"), provider="Other CSP", container="elsewhere")
        say("pellomar demo on the virtual smart-card kit")
        say("  program:    %s" % inst.program)
        say("  log folder: %s  (SystemDrive=%s)" % (inst.sc_log, inst.drive))
        say("  configuration %s:" % os.path.basename(inst.conf_path))
        with open(inst.conf_path) as f:
            for line in f:
                say("    " + line.rstrip("\n"))
        say()
        say("%s starting pellomar; it starts the smart-card server and binds the kit's PC/SC library" % stamp())
        p = h.Pellomar(inst)
        expect("1")
        say("%s kit: a card goes into the reader" % stamp())
        kit.insert_card()
        expect("2")
        show_store("before the connect")
        send("1", "connect: pellomar copies the token's certificates into the store")
        expect("3", "4")
        imported = len(show_store("while connected")) == 3
        send("?", "any other line is a query: the answer is the current state")
        expect("4")
        send("2", "disconnect: the token's certificates leave the store, others stay")
        expect("2")
        removed = len(show_store("after the disconnect")) == 1
        say("%s kit: the card is pulled; after about 5 seconds away it counts as gone" % stamp())
        kit.remove_card()
        expect("1", timeout=10)
        send("e", "exit: no report, pellomar shuts down and ends its servers")
        rc = p.wait(15)
        servers = kit.pids()
        gone = h.wait_dead(servers, 5)
        say("%s pellomar ended with status %d; smart-card server%s %s %s" % (
            stamp(), rc, "s" if len(servers) != 1 else "", ", ".join(map(str, servers)),
            "ended" if gone else "STILL RUNNING"))
        say()
        say("---- standard error of pellomar (the console log) ----")
        say(p.stderr_text().rstrip("\n"))
        say()
        files = inst.log_files()
        say("---- log file %s, decrypted with pellomar-logread ----" % (os.path.basename(files[0]) if files else "(none)"))
        if files:
            say(inst.log_text(files[0]).rstrip("\n"))
        say("----")
        ok = rc == 0 and gone and len(files) == 1 and imported and removed
        say("demo %s in %.1f s" % ("finished" if ok else "FAILED", time.monotonic() - t0))
        return 0 if ok else 1
    except (AssertionError, SystemExit) as e:
        say("demo failed: %s" % e)
        if p is not None:
            say(p.stderr_text()[-3000:])
        return 1
    finally:
        if p is not None:
            p.kill()
        inst.cleanup()


if __name__ == "__main__":
    sys.exit(main())
