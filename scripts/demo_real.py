#!/usr/bin/env python3
"""The demo's story on the real Linux stack, told for a person.

pellomar starts pcscd (with vsmartcard's vpcd reader driver on a private
port) as its smart-card server and binds pcsc-lite; the card is the kit's
emulated PIV card, and the provider is OpenSC's PKCS#11 module through
p11-kit (cspname=opensc-pkcs11), as a Linux user with a PIV card has it.
This program is pellomar's parent: it inserts a card with a PIV
authentication certificate, a signature certificate and a CA certificate,
connects (the two end-entity certificates appear in the user's store, linked
to OpenSC's containers), disconnects (they leave), pulls the card, ends
pellomar, and prints what OpenSC's pkcs11-tool sees of the card, the store
after each step and the decrypted log.

    demo_real.py [--build-dir build/linux]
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
    os.environ["PELLOMAR_E2E_ISOLATE"] = "0"  # pellomar runs in the machine's network namespace
    sys.path.insert(0, os.path.join(REPO, "tests"))
    import certs
    import harness as h
    import opensc
    import realstack

    why = realstack.missing() or opensc.missing()
    if why:
        say("demo: the real stack is not complete: %s" % why)
        return 1
    inst = h.Install()
    stack = realstack.Stack(os.path.join(inst.dir, "stack"), env=inst.env())
    p = None
    t0 = time.monotonic()

    def stamp():
        return "[%5.1f s]" % (time.monotonic() - t0)

    def expect(*digits, timeout=30.0):
        for want in digits:
            got = p.read_report(timeout)
            say("%s pellomar reports %s   %s" % (stamp(), got, MEANING[got]))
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
        say("waiting for the machine's pcscd socket (%s) ..." % realstack.LOCK_PATH)
        stack.lock()
        other = realstack.foreign_pcscd()
        if other:
            say("demo: another pcscd (pid %d) owns %s; stop it first" % (other, realstack.PCSCD_SOCKET))
            return 1
        realstack.clear_stale_socket()
        inst.write_conf({"altscard": stack.library, "altscardservercmd": stack.server_cmd,
                         "cspname": opensc.MODULE_NAME})
        say("making the card's certificates with openssl ...")
        card = []
        for slot, der in (("9A", certs.make_cert("Alice PIV Authentication", kind="notca",
                                                  key_usage="digitalSignature")),
                          ("9C", certs.make_cert("Alice Digital Signature", kind="notca", key="ec",
                                                 key_usage="digitalSignature,nonRepudiation")),
                          ("82", certs.make_cert("PIV Issuing CA", kind="ca-pathlen"))):
            path = os.path.join(inst.dir, "card-%s.der" % slot)
            with open(path, "wb") as f:
                f.write(der)
            card.append("--cert=%s=%s" % (slot, path))
        store = certs.Store(inst)
        store.put(certs.make_cert("Someone Else"), provider="Other CSP", container="elsewhere")
        say("pellomar demo on pcscd + vpcd + the kit's PIV card + OpenSC (p11-kit module %s)" % opensc.MODULE_NAME)
        say("  program:    %s" % inst.program)
        say("  log folder: %s  (SystemDrive=%s)" % (inst.sc_log, inst.drive))
        say("  configuration %s:" % os.path.basename(inst.conf_path))
        with open(inst.conf_path) as f:
            for line in f:
                say("    " + line.rstrip("\n"))
        say()
        say("%s starting pellomar; it starts pcscd and binds pcsc-lite" % stamp())
        p = h.Pellomar(inst)
        expect("1")
        say("%s a PIV card goes into the reader: 9A, 9C and a CA certificate in retired slot 82" % stamp())
        stack.insert_piv_card(*card)
        expect("2")
        for description, label in opensc.slots(inst.env()):
            say("      pkcs11-tool -L: slot %r, token %r" % (description, label))
        for o in opensc.objects(inst.env()):
            say("      pkcs11-tool -O: %-6s ID %s  %r  %s" % (o["kind"], o.get("ID"), o.get("label"),
                                                         o.get("Usage", o.get("subject", ""))))
        show_store("before the connect")
        send("1", "connect: pellomar copies the card's end-entity certificates into the store")
        expect("3", "4")
        imported = len(show_store("while connected")) == 3
        send("2", "disconnect: the card's certificates leave the store, others stay")
        expect("2")
        removed = len(show_store("after the disconnect")) == 1
        say("%s the card is pulled" % stamp())
        stack.pull_card()
        expect("1")
        servers = h.tagged_servers(inst.tag, "pcscd")
        send("e", "exit: no report, pellomar shuts down and ends pcscd")
        rc = p.wait(15)
        gone = h.wait_dead(servers, 5)
        say("%s pellomar ended with status %d; pcscd %s %s" % (stamp(), rc, ", ".join(map(str, servers)),
                                                              "ended" if servers and gone else "STILL RUNNING"))
        say()
        say("---- standard error of pellomar (the console log) ----")
        say(p.stderr_text().rstrip("\n"))
        say()
        files = inst.log_files()
        say("---- log file %s, decrypted with pellomar-logread ----" % (os.path.basename(files[0]) if files else "(none)"))
        if files:
            say(inst.log_text(files[0]).rstrip("\n"))
        say("----")
        ok = rc == 0 and servers and gone and len(files) == 1 and imported and removed
        say("demo %s in %.1f s" % ("finished" if ok else "FAILED", time.monotonic() - t0))
        return 0 if ok else 1
    except (AssertionError, RuntimeError, SystemExit) as e:
        say("demo failed: %s" % e)
        if p is not None:
            say(p.stderr_text()[-3000:])
        return 1
    finally:
        if p is not None:
            p.kill()
        stack.close()
        inst.cleanup()


if __name__ == "__main__":
    sys.exit(main())
