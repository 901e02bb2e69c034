#!/usr/bin/env python3
"""Figures of certificate propagation on the virtual smart-card kit (Linux):

- the time from a '1' written to the "4" read with a token of 10 containers,
  against the same with no cspname (the import's own cost), median of N
  connects each followed by a disconnect;
- clearMyStore over a store of 1,000 certificates, 100 of them linked to the
  CSP (the 100 are removed; the run is repeated with a freshly filled store).

    run.py [--build-dir build/linux] [--connects 10]

Prints figures only; it asserts nothing.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def make_certs(count, folder):
    """count small self-signed certificates (one EC key), DER files."""
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key], check=True)
    paths = []
    for n in range(count):
        path = os.path.join(folder, "c%04d.der" % n)
        subprocess.run(["openssl", "req", "-x509", "-key", key, "-subj", "/CN=bench %d" % n, "-set_serial",
                        str(n + 1), "-days", "30", "-outform", "DER", "-out", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        paths.append(path)
    return paths


def connect_times(h, certs, cspname, connects, containers):
    inst = h.Install()
    p = None
    try:
        kit = inst.use_kit(conf={"cspname": cspname})
        kit.set_token(containers)
        p = h.Pellomar(inst)
        p.expect("2", timeout=20)
        rng = random.Random(7)
        times = []
        for _ in range(connects):
            time.sleep(rng.uniform(0, 0.5))
            t0 = time.monotonic()
            p.send(b"1\n")
            p.expect("3", "4", timeout=30)
            times.append((time.monotonic() - t0) * 1000)
            p.send(b"2\n")
            p.expect("2", timeout=30)
        p.send(b"e\n")
        p.wait(15)
        return sorted(times)
    finally:
        if p is not None:
            p.kill()
        inst.cleanup()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))
    ap.add_argument("--connects", type=int, default=10)
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    os.environ.update(PELLOMAR_BUILD_DIR=build, PELLOMAR_TARGET="linux", PELLOMAR_E2E_ISOLATE="0")
    sys.path.insert(0, os.path.join(REPO, "tests"))
    import certs
    import harness as h

    with tempfile.TemporaryDirectory(prefix="pm-bench-certs-") as folder:
        paths = make_certs(1000, folder)
        ders = []
        for path in paths:
            with open(path, "rb") as f:
                ders.append(f.read())

        containers = [("c%d" % n, ders[n], None) for n in range(10)]
        for label, cspname in (("10 containers", certs.kit_csp_name()), ("no cspname", "")):
            ms = connect_times(h, certs, cspname, args.connects, containers)
            print("'1' written to \"4\" read, %s, %d connects:  median %.0f ms, min %.0f ms, max %.0f ms"
                  % (label, len(ms), statistics.median(ms), ms[0], ms[-1]))

        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"))
        tool = os.path.join(build, "tools", "certs", "pellomar-certs")
        t0 = time.monotonic()
        for n, path in enumerate(paths):
            link = ["--provider", "Bench CSP", "--container", "c%d" % n] if n % 10 == 0 else \
                ["--provider", "Other CSP", "--container", "c%d" % n] if n % 2 else []
            subprocess.run([tool, "import", path] + link, env=env, check=True, stdout=subprocess.DEVNULL)
        print("filled the store with 1000 certificates (100 linked to the CSP) in %.1f s" % (time.monotonic() - t0))
        bench = os.path.join(build, "bench", "certs", "clear_my_store_bench")
        subprocess.run([bench, "Bench CSP"], env=env, check=True)
        left = subprocess.run([tool, "list"], env=env, check=True, stdout=subprocess.PIPE).stdout.count(b"\n")
        print("left in the store: %d certificates" % left)
        subprocess.run([bench, "Bench CSP"], env=env, check=True)
        print("(the second figure: the same store with no certificate to remove)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
