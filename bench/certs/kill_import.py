#!/usr/bin/env python3
"""pellomar killed (SIGKILL) at random moments of an import on the virtual
smart-card kit (Linux), N times: after each kill, how many of the token's
certificates the store holds linked, and how many without their link; after
the next start, how many are left.

    kill_import.py [--build-dir build/linux] [--kills 30]

Prints figures only; it asserts nothing.
"""

import argparse
import os
import random
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CONTAINERS = 10


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))
    ap.add_argument("--kills", type=int, default=30)
    args = ap.parse_args()
    os.environ.update(PELLOMAR_BUILD_DIR=os.path.abspath(args.build_dir), PELLOMAR_TARGET="linux",
                      PELLOMAR_E2E_ISOLATE="0")
    sys.path.insert(0, os.path.join(REPO, "tests"))
    import certs
    import harness as h

    ders = [certs.make_cert("kill %d" % n) for n in range(CONTAINERS)]
    token = {certs.thumbprint(der) for der in ders}
    rng = random.Random(11)
    linked = unlinked = left = 0
    inst = h.Install()
    try:
        kit = inst.use_kit(conf={"cspname": certs.kit_csp_name()})
        # A few milliseconds a container stretch the import over its writes.
        kit.set_token([("c%d" % n, der, None) for n, der in enumerate(ders)], container_delay_ms=3)
        store = certs.Store(inst)
        for _ in range(args.kills):
            p = h.Pellomar(inst)
            try:
                p.expect("2", timeout=20)
                p.send(b"1\n")
                p.wait_stderr(r"change_vreader\(\): enumerating", timeout=20)
                h.time.sleep(rng.uniform(0, 0.06))
            finally:
                p.kill()
            for entry in store.list():
                if entry.thumbprint in token:
                    if entry.provider == certs.kit_csp_name():
                        linked += 1
                    else:
                        unlinked += 1
            p = h.Pellomar(inst)
            try:
                p.expect("2", timeout=20)
                left += len([e for e in store.list() if e.thumbprint in token])
                p.send(b"e\n")
                p.wait(15)
            finally:
                p.kill()
    finally:
        inst.cleanup()
    print("%d kills during an import of %d containers: %d certificates linked, %d without their link; "
          "after the next start %d left" % (args.kills, CONTAINERS, linked, unlinked, left))
    return 0


if __name__ == "__main__":
    sys.exit(main())
