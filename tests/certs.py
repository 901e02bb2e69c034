"""Certificates for the end-to-end suites, and pellomar-certs to read and
fill the user's personal store of the program under test."""

import hashlib
import os
import subprocess
import tempfile

import harness as h

CERTS_TOOL = h.build_file("tools", "certs", "pellomar-certs" + h.EXE)
KIT_MODULE = h.build_file("testkit", "libvtoken-p11.so")
KIT_CSP_NAME = h.kitctl.Kit.KIT_CSP_NAME

# basicConstraints of each kind; None: no such extension.
_CONSTRAINTS = {
    "ee": None,
    "notca": "critical,CA:FALSE",
    "ca": "critical,CA:TRUE",
    "ca-pathlen": "critical,CA:TRUE,pathlen:2",
}


def kit_csp_name():
    """The cspname that selects the kit's provider on this target."""
    return KIT_CSP_NAME if h.WINDOWS else KIT_MODULE


# openssl's -newkey arguments of each key type.
_KEYS = {
    "rsa": ["-newkey", "rsa:2048"],
    "ec": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
}


def make_cert(common_name, kind="ee", key="rsa", key_usage=None):
    """DER bytes of a fresh self-signed certificate; key_usage: the value of
    its keyUsage extension (openssl's names, e.g. "digitalSignature"), or
    None for no such extension."""
    with tempfile.TemporaryDirectory(prefix="pm-cert-") as folder:
        key_file, der, conf = (os.path.join(folder, n) for n in ("key.pem", "cert.der", "x.cnf"))
        with open(conf, "w") as f:
            f.write("[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=%s\n[ext]\n" % common_name)
            f.write("subjectKeyIdentifier=hash\n")
            if _CONSTRAINTS[kind]:
                f.write("basicConstraints=%s\n" % _CONSTRAINTS[kind])
            if key_usage:
                f.write("keyUsage=%s\n" % key_usage)
        subprocess.run(["openssl", "req", "-x509"] + _KEYS[key] + ["-nodes", "-keyout", key_file,
                        "-config", conf, "-extensions", "ext", "-days", "30", "-outform", "DER", "-out", der],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(der, "rb") as f:
            return f.read()


def thumbprint(der):
    return hashlib.sha1(der).hexdigest().upper()


class Entry:
    """One line of `pellomar-certs list`."""

    def __init__(self, line):
        fields = line.split("\t")
        if len(fields) != 8:
            raise AssertionError("malformed list line %r" % line)
        (self.thumbprint, self.key_spec, self.provider, self.container, self.subject, self.issuer, self.serial,
         self.not_after) = fields

    def __repr__(self):
        return "Entry(%s %s %r %r %r)" % (self.thumbprint[:8], self.key_spec, self.provider, self.container,
                                           self.subject)


class Store:
    """The current user's personal store as the program under test sees it:
    under Wine the prefix's registry store, on Linux the install's store."""

    def __init__(self, install):
        h.require(CERTS_TOOL, "pellomar-certs")
        self.install = install

    def run(self, *args, check=True):
        r = subprocess.run(h.command(CERTS_TOOL, *args), env=self.install.env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError("pellomar-certs %s: status %d: %s" % (" ".join(args), r.returncode,
                                                                       r.stderr.decode(errors="replace")))
        return r

    def list(self, provider=None):
        args = ["list"] + (["--provider", provider] if provider is not None else [])
        out = self.run(*args).stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        return [Entry(line) for line in out.split("\n") if line]

    def by_thumbprint(self):
        return {e.thumbprint: e for e in self.list()}

    def put(self, der, provider=None, container=None, key_spec=1):
        path = os.path.join(self.install.dir, "import-%s.der" % thumbprint(der))
        with open(path, "wb") as f:
            f.write(der)
        args = ["import", h.host_path(path)]
        if provider is not None:
            args += ["--provider", provider]
        if container is not None:
            args += ["--container", container]
        if provider is not None or container is not None:
            args += ["--keyspec", str(key_spec)]
        self.run(*args)

    def clear(self):
        for entry in self.list():
            self.run("delete", entry.thumbprint)
