"""OpenSC's PKCS#11 module as a user has it, and what its stock tool
(pkcs11-tool) shows of a card: the module that p11-kit knows as
`opensc-pkcs11` (Debian's /usr/share/p11-kit/modules/opensc-pkcs11.module),
which is the cspname to configure."""

import glob
import os
import re
import shutil
import subprocess

MODULE_NAME = "opensc-pkcs11"
MODULE_CONFIGS = ["/etc/pkcs11/modules/opensc-pkcs11.module", "/usr/share/p11-kit/modules/opensc-pkcs11.module"]


def module_path():
    """The module file that p11-kit's opensc-pkcs11 configuration names
    (a bare file name lies in p11-kit's module folder), or None."""
    for config in MODULE_CONFIGS:
        try:
            with open(config) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            key, _, value = line.partition(":")
            if key.strip() == "module":
                value = value.strip()
                if os.path.isabs(value):
                    return value
                found = sorted(glob.glob("/usr/lib/*-linux-gnu/pkcs11/" + value) + glob.glob("/usr/lib*/pkcs11/" + value))
                return found[0] if found else None
    return None


def missing():
    """What this machine lacks for OpenSC's module and its tool, or None."""
    path = module_path()
    if not path or not os.path.exists(path):
        return "opensc-pkcs11 is not registered with p11-kit (Debian opensc-pkcs11)"
    if not shutil.which("pkcs11-tool"):
        return "pkcs11-tool not installed (Debian opensc)"
    return None


def _tool(*args, env=None):
    r = subprocess.run(["pkcs11-tool", "--module", module_path()] + list(args), env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("pkcs11-tool %s: status %d: %s" % (" ".join(args), r.returncode,
                                                                (r.stderr or r.stdout).decode(errors="replace")))
    return r.stdout.decode("utf-8", "replace")


def slots(env=None):
    """pkcs11-tool -L: [(slot description, token label or None)]."""
    found = []
    for line in _tool("-L", env=env).splitlines():
        m = re.match(r"Slot \d+ \(0x[0-9a-f]+\): (.*)$", line)
        if m:
            found.append([m.group(1).rstrip(), None])
        m = re.match(r"\s+token label\s+: (.*)$", line)
        if m and found:
            found[-1][1] = m.group(1).rstrip()
    return [tuple(s) for s in found]


def objects(env=None):
    """pkcs11-tool -O (no login): one dict a certificate or public key
    object, with its kind ("cert", "pubkey") and the tool's fields
    ("label", "ID", "Usage", "subject", ...)."""
    found = []
    for line in _tool("-O", env=env).splitlines():
        if line.startswith("Certificate Object"):
            found.append({"kind": "cert"})
        elif line.startswith("Public Key Object"):
            found.append({"kind": "pubkey"})
        elif not line.startswith(" "):
            found.append({"kind": "other"})
        elif found:
            key, _, value = line.strip().partition(":")
            found[-1][key.strip()] = value.strip()
    return [o for o in found if o["kind"] != "other"]


def certificate(id_hex, workdir, env=None):
    """The DER bytes of the certificate object with that CKA_ID."""
    path = os.path.join(workdir, "opensc-cert-%s.der" % id_hex)
    _tool("--read-object", "--type", "cert", "--id", id_hex, "--output-file", path, env=env)
    with open(path, "rb") as f:
        return f.read()
