#!/usr/bin/env python3
"""The demo's story on the real Linux stack, told for a person.

pellomar starts pcscd (with vsmartcard's vpcd reader driver on a private
port, and a /run/pcscd of its own, so that the machine's pcscd is never
touched) as its smart-card server and binds pcsc-lite; the card is the kit's
emulated PIV card, and the provider is OpenSC's PKCS#11 module through
p11-kit (cspname=opensc-pkcs11), as a Linux user with a PIV card has it.
This program is pellomar's parent: it inserts a card with a PIV
authentication certificate, a signature certificate and a CA certificate,
connects (the two end-entity certificates appear in the user's store, linked
to OpenSC's containers, and p11tool finds the card's certificates through
the p11-kit server that pellomar starts for the token), disconnects (they leave), pulls the card, ends
pellomar, and prints what OpenSC's pkcs11-tool sees of the card, the store
after each step and the decrypted log.

    demo_real.py [--build-dir build/linux]
"""

import glob
import os
import shutil
import subprocess
import sys

from demo_story import Story, say, set_up


def show_forwarded(inst):
    """The certificates that p11tool lists through p11-kit-client.so, which
    reaches the token only through pellomar's export; None when p11tool or
    the client module is not installed."""
    client = sorted(glob.glob("/usr/lib/*-linux-gnu/pkcs11/p11-kit-client.so"))
    if not client or not shutil.which("p11tool"):
        say("      (p11tool or p11-kit-client.so not installed: the forwarded token is not shown)")
        return None
    r = subprocess.run(["p11tool", "--provider", client[0], "--list-all-certs"], env=inst.env(),
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    labels = [line.strip() for line in r.stdout.splitlines() if line.strip().startswith("Label:")]
    for label in labels:
        say("      p11tool --provider p11-kit-client.so: %s" % label)
    return len(labels)


def main():
    set_up(__doc__.split("\n")[0])
    import certs
    import harness as h
    import opensc
    import realstack

    why = realstack.missing() or opensc.missing()
    if why:
        say("demo: the real stack is not complete: %s" % why)
        return 1
    # The demo's pcscd gets a /run/pcscd of its own, so that the machine's
    # pcscd (running or socket-activated) is neither seen nor touched.
    why = realstack.private_run()
    if why:
        owner = realstack.socket_owner()
        say("demo: %s; %s" % (why, "the machine's pcscd (%s) is left as it is" % owner if owner else
                              "run it as root (sudo bash scripts/demo.sh --real)"))
        return 1
    inst = h.Install()
    stack = realstack.Stack(os.path.join(inst.dir, "stack"), env=inst.env())
    story = Story(timeout=30.0)
    try:
        realstack.clear_stale_socket()
        # The token export's socket goes into a runtime folder of the demo's own.
        inst.extra_env["XDG_RUNTIME_DIR"] = os.path.join(inst.dir, "run")
        os.makedirs(inst.extra_env["XDG_RUNTIME_DIR"], mode=0o700)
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
        story.store = certs.Store(inst)
        story.store.put(certs.make_cert("Someone Else"), provider="Other CSP", container="elsewhere")
        say("pellomar demo on pcscd + vpcd + the kit's PIV card + OpenSC (p11-kit module %s)" % opensc.MODULE_NAME)
        story.show_install(inst)
        say("%s starting pellomar; it starts pcscd and binds pcsc-lite" % story.stamp())
        p = story.p = h.Pellomar(inst)
        story.expect("1")
        say("%s a PIV card goes into the reader: 9A, 9C and a CA certificate in retired slot 82" % story.stamp())
        stack.insert_piv_card(*card)
        story.expect("2")
        for description, label in opensc.slots(inst.env()):
            say("      pkcs11-tool -L: slot %r, token %r" % (description, label))
        for o in opensc.objects(inst.env()):
            say("      pkcs11-tool -O: %-6s ID %s  %r  %s" % (o["kind"], o.get("ID"), o.get("label"),
                                                         o.get("Usage", o.get("subject", ""))))
        story.show_store("before the connect")
        story.send("1", "connect: pellomar copies the card's end-entity certificates into the store")
        story.expect("3", "4")
        imported = len(story.show_store("while connected")) == 3
        say("%s the token, as applications find it through p11-kit while connected:" % story.stamp())
        forwarded = show_forwarded(inst) in (None, 3)
        story.send("2", "disconnect: the card's certificates leave the store, others stay")
        story.expect("2")
        removed = len(story.show_store("after the disconnect")) == 1
        say("%s the card is pulled" % story.stamp())
        stack.pull_card()
        story.expect("1")
        servers = h.tagged_servers(inst.tag, "pcscd")
        story.send("e", "exit: no report, pellomar shuts down and ends pcscd")
        rc = p.wait(15)
        gone = h.wait_dead(servers, 5)
        say("%s pellomar ended with status %d; pcscd %s %s" % (story.stamp(), rc, ", ".join(map(str, servers)),
                                                              "ended" if servers and gone else "STILL RUNNING"))
        files = story.show_logs(inst)
        return story.finish(bool(rc == 0 and servers and gone and files == 1 and imported and removed and forwarded))
    except (AssertionError, RuntimeError, SystemExit) as e:
        return story.failed(e)
    finally:
        story.close()
        stack.close()
        inst.cleanup()


if __name__ == "__main__":
    sys.exit(main())
