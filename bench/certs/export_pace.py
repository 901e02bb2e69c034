#!/usr/bin/env python3
"""How soon applications find the connected token, and what the export costs
the connect (Linux, as root):

pellomar with its own pcscd (vpcd, the kit's PIV card with three
certificates, OpenSC's module; a private mount namespace, as the real-stack
suites run it) is connected N times. Each time:
- from report 3 until `p11tool --provider p11-kit-client.so --list-all-certs`
  first lists the card's certificates (p11tool run again and again from the
  moment report 3 arrives);
- from pellomar's log: the export's own time inside the connecting step
  (token lookup, server start, wait for its socket; the "ms in all" of its
  line) against the whole connecting step (from the import's first line to
  the connected state).
Medians and extremes of N runs.

    export_pace.py [--build-dir build/linux] [--runs 7]

Prints figures only; it asserts nothing.
"""

import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    os.environ["PELLOMAR_BUILD_DIR"] = os.path.abspath(args.build_dir)
    import certs
    import harness as h
    import opensc
    import realstack

    client = sorted(glob.glob("/usr/lib/*-linux-gnu/pkcs11/p11-kit-client.so"))
    why = (realstack.missing() or opensc.missing() or realstack.private_run()
           or (None if client else "p11-kit-client.so not installed"))
    if why:
        print("export_pace: %s" % why)
        return 1
    inst = h.Install()
    stack = realstack.Stack(os.path.join(inst.dir, "stack"), env=inst.env())
    run_dir = os.path.join(inst.dir, "run")
    os.makedirs(run_dir, mode=0o700)
    inst.extra_env["XDG_RUNTIME_DIR"] = run_dir
    inst.write_conf({"altscard": stack.library, "altscardservercmd": stack.server_cmd,
                     "cspname": opensc.MODULE_NAME})
    card = []
    for slot, cn in (("9A", "Alice PIV Authentication"), ("9C", "Alice Digital Signature"), ("82", "Issuing CA")):
        path = os.path.join(inst.dir, "card-%s.der" % slot)
        with open(path, "wb") as f:
            f.write(certs.make_cert(cn, kind="notca" if slot != "82" else "ca-pathlen"))
        card.append("--cert=%s=%s" % (slot, path))
    listing = ["p11tool", "--provider", client[0], "--list-all-certs"]
    to_listed, export_ms, step_ms = [], [], []
    p = None
    try:
        realstack.clear_stale_socket()
        p = h.Pellomar(inst, debug="1")
        stack.netns_pid = p.pid if h.ISOLATE else None
        p.expect("1", timeout=10)
        stack.insert_piv_card(*card)
        p.expect("2", timeout=10)
        for _ in range(args.runs):
            p.send("1\n")
            p.expect("3", timeout=10)
            start = time.monotonic()
            while True:
                r = subprocess.run(listing, env=inst.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True)
                if r.stdout.count("Type: X.509 Certificate") == 3:
                    break
                if time.monotonic() - start > 20:
                    raise RuntimeError("p11tool listed no certificates within 20 s")
            to_listed.append((time.monotonic() - start) * 1000)
            p.expect("4", timeout=10)
            p.send("2\n")
            p.expect("2", timeout=10)
        p.send("e\n")
        p.wait(15)
        text = inst.log_text()
        times = [(int(m.group(1)), m.group(2)) for m in re.finditer(r'^\*\[\d+,(\d+)\] "(.*)"$', text, re.M)]
        began = None
        for ms, body in times:
            if body.startswith("change_vreader(): enumerating all certificates"):
                began = ms
            m = re.search(r"token_export: .* (\d+) ms in all\)", body)
            if m:
                export_ms.append(int(m.group(1)))
            if "!! STATE_DEVICE_CONNECTED" in body and began is not None:
                step_ms.append(ms - began)
                began = None
    finally:
        if p is not None:
            p.kill()
        stack.close()
        inst.cleanup()

    def figures(values):
        return "median %6.0f ms  (min %.0f, max %.0f)" % (statistics.median(values), min(values), max(values))

    print("export_pace: %d connects of the kit's PIV card (3 certificates), OpenSC %s" % (args.runs,
                                                                                        opensc.module_path()))
    print("  report 3 -> p11tool lists the token:  %s" % figures(to_listed))
    print("  connecting step (import + export):    %s" % figures(step_ms))
    print("  the export in it:                     %s" % figures(export_ms))
    shares = [e / s * 100 for e, s in zip(export_ms, step_ms) if s > 0]
    print("  the export's share of the step:       median %5.1f %%  (min %.1f, max %.1f)"
          % (statistics.median(shares), min(shares), max(shares)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
