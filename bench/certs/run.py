#!/usr/bin/env python3
"""Figures of certificate propagation on the virtual smart-card kit (Linux):

- the time from a '1' written to the "4" read with a token of 10 containers,
  into an empty store, into a store that holds 1,000 foreign entries (one of
  them a 15 MiB file), and with no cspname (the import's own cost), median of
  N connects each followed by a disconnect;
- clearMyStore over a store of 1,000 entries, 100 of them linked to the CSP
  (the 100 are removed), and again over the 900 left (nothing to remove).

    run.py [--build-dir build/linux] [--connects 10]

The store is filled by writing its entry files directly, in the format that
docs/propagation.md describes. Prints figures only; it asserts nothing.
"""

import argparse
import base64
import hashlib
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FOREIGN = 1000


def make_certs(count, folder):
    """count small self-signed certificates (one EC key), DER bytes."""
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key], check=True)
    ders = []
    for n in range(count):
        path = os.path.join(folder, "c%04d.der" % n)
        subprocess.run(["openssl", "req", "-x509", "-key", key, "-subj", "/CN=bench %d" % n, "-set_serial",
                        str(n + 1), "-days", "30", "-outform", "DER", "-out", path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path, "rb") as f:
            ders.append(f.read())
    return ders


def store_folder(data_home):
    folder = data_home
    for name in ("pellomar", "MY", ".Default"):
        folder = os.path.join(folder, name)
        os.makedirs(folder, mode=0o700, exist_ok=True)
    return folder


def entry_bytes(der, provider=None, container=None):
    """An entry file: the header with the link (ASCII names only), then PEM."""
    text = "pellomar-store-entry 1\n"
    if provider is None:
        text += "link no\n"
    else:
        text += 'link yes\ncontainer "%s"\nprovider "%s"\nprov_type 1\nflags 0\nkey_spec 1\n' % (container, provider)
    b64 = base64.b64encode(der).decode()
    text += "-----BEGIN CERTIFICATE-----\n"
    text += "".join(b64[i:i + 64] + "\n" for i in range(0, len(b64), 64))
    text += "-----END CERTIFICATE-----\n"
    return text.encode()


def put_entry(folder, der, data):
    path = os.path.join(folder, hashlib.sha1(der).hexdigest().upper() + ".pem")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def fill(data_home, ders, linked_to=None):
    """One entry per certificate: every tenth linked to linked_to (when
    given), the odd ones to "Other CSP", the rest without a link."""
    folder = store_folder(data_home)
    for n, der in enumerate(ders):
        if linked_to is not None and n % 10 == 0:
            put_entry(folder, der, entry_bytes(der, linked_to, "c%d" % n))
        elif n % 2:
            put_entry(folder, der, entry_bytes(der, "Other CSP", "c%d" % n))
        else:
            put_entry(folder, der, entry_bytes(der))
    # On disk before the figures: a flush the store makes should not write
    # out the filling too.
    os.sync()


def connect_times(h, cspname, connects, containers, foreign):
    inst = h.Install()
    p = None
    try:
        kit = inst.use_kit(conf={"cspname": cspname})
        kit.set_token(containers)
        if foreign:
            data_home = inst.env()["XDG_DATA_HOME"]
            fill(data_home, foreign)
            # A 15 MiB file at an entry's name, that nothing has to read.
            with open(os.path.join(store_folder(data_home), "F" * 40 + ".pem"), "wb") as f:
                f.write(b"x" * (15 << 20))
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
        ders = make_certs(10 + FOREIGN, folder)
        containers = [("c%d" % n, ders[n], None) for n in range(10)]
        foreign = ders[10:]
        for label, cspname, entries in (("10 containers, empty store", certs.kit_csp_name(), []),
                                        ("10 containers, %d foreign entries" % FOREIGN, certs.kit_csp_name(),
                                         foreign[:FOREIGN - 1]),
                                        ("no cspname", "", [])):
            ms = connect_times(h, cspname, args.connects, containers, entries)
            print("'1' written to \"4\" read, %s, %d connects:  median %.0f ms, min %.0f ms, max %.0f ms"
                  % (label, len(ms), statistics.median(ms), ms[0], ms[-1]))

        data_home = os.path.join(folder, "data")
        fill(data_home, foreign, linked_to="Bench CSP")
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        bench = os.path.join(build, "bench", "certs", "clear_my_store_bench")
        subprocess.run([bench, "Bench CSP"], env=env, check=True)
        left = len([n for n in os.listdir(store_folder(data_home)) if n.endswith(".pem")])
        print("(%d entries, %d of them linked to the CSP; left: %d)" % (FOREIGN, FOREIGN // 10, left))
        subprocess.run([bench, "Bench CSP"], env=env, check=True)
        print("(the same store with no certificate to remove)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
