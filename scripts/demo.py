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

import sys

from demo_story import Story, say, set_up


def main():
    set_up(__doc__.split("\n")[0])
    import certs
    import harness as h

    inst = h.Install()
    story = Story()
    try:
        kit = inst.use_kit(card=False, conf={"cspname": certs.kit_csp_name()})
        say("making the token's certificates with openssl ...")
        kit.set_token([("alice", certs.make_cert("Alice Example"), None),
                       ("bob", None, certs.make_cert("Bob Example"))])
        story.store = certs.Store(inst)
        story.store.put(certs.make_cert("Someone Else"), provider="Other CSP", container="elsewhere")
        say("pellomar demo on the virtual smart-card kit")
        story.show_install(inst)
        say("%s starting pellomar; it starts the smart-card server and binds the kit's PC/SC library" % story.stamp())
        p = story.p = h.Pellomar(inst)
        story.expect("1")
        say("%s kit: a card goes into the reader" % story.stamp())
        kit.insert_card()
        story.expect("2")
        story.show_store("before the connect")
        story.send("1", "connect: pellomar copies the token's certificates into the store")
        story.expect("3", "4")
        imported = len(story.show_store("while connected")) == 3
        story.send("?", "any other line is a query: the answer is the current state")
        story.expect("4")
        story.send("2", "disconnect: the token's certificates leave the store, others stay")
        story.expect("2")
        removed = len(story.show_store("after the disconnect")) == 1
        say("%s kit: the card is pulled; after about 5 seconds away it counts as gone" % story.stamp())
        kit.remove_card()
        story.expect("1", timeout=10)
        story.send("e", "exit: no report, pellomar shuts down and ends its servers")
        rc = p.wait(15)
        servers = kit.pids()
        gone = h.wait_dead(servers, 5)
        say("%s pellomar ended with status %d; smart-card server%s %s %s" % (
            story.stamp(), rc, "s" if len(servers) != 1 else "", ", ".join(map(str, servers)),
            "ended" if gone else "STILL RUNNING"))
        files = story.show_logs(inst)
        return story.finish(rc == 0 and gone and files == 1 and imported and removed)
    except (AssertionError, SystemExit) as e:
        return story.failed(e)
    finally:
        story.close()
        inst.cleanup()


if __name__ == "__main__":
    sys.exit(main())
