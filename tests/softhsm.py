"""A SoftHSM2 token in a private folder, for the real-stack scenarios.

SOFTHSM2_CONF points at a configuration of our own whose token folder lies in
the given work folder, so the system's tokens are never touched; every
process that should see the token (the stock tools here, pellomar through its
environment) gets it from SoftHsm.env(). p11-kit knows the module as
`softhsm2` (Debian's /usr/share/p11-kit/modules/softhsm2.module), which is the
cspname to configure.

Keys and certificates are made with openssl (make_credential) and loaded with
pkcs11-tool as public objects: the certificate and the public key of each
container share its CKA_ID, and the public key's label names the container.
SoftHSM2 gives every public key CKA_ENCRYPT, CKA_VERIFY and CKA_WRAP, and the
stock tools cannot clear them, so add_container sets the usage with a short
PKCS#11 session of its own (C_SetAttributeValue, through ctypes, in a child
process that has the private SOFTHSM2_CONF).
"""

import collections
import ctypes
import os
import re
import shutil
import subprocess
import sys

MODULE_NAME = "softhsm2"
MODULE_CONFIG = "/usr/share/p11-kit/modules/softhsm2.module"

Credential = collections.namedtuple("Credential", "name key_pem cert_der pubkey_der cert")


def module_path():
    """The module file that p11-kit's softhsm2 configuration names, or None."""
    try:
        with open(MODULE_CONFIG) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "module":
                    return value.strip()
    except OSError:
        pass
    return None


def missing():
    """What this machine lacks for a SoftHSM2 token, or None."""
    path = module_path()
    if not path or not os.path.exists(path):
        return "softhsm2 is not registered with p11-kit (%s)" % MODULE_CONFIG
    for tool, package in (("softhsm2-util", "softhsm2"), ("pkcs11-tool", "opensc"), ("openssl", "openssl"),
                          ("p11-kit", "p11-kit")):
        if not shutil.which(tool):
            return "%s not installed (Debian %s)" % (tool, package)
    return None


def _run(argv, env=None, input=None):
    r = subprocess.run(argv, env=env, input=input, capture_output=True)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (argv[0], r.returncode,
                                                  (r.stderr or r.stdout).decode(errors="replace").strip()))
    return r.stdout


def make_credential(workdir, name, subject_cn, ca=False, path_len=None, bits=2048):
    """An RSA key pair and a self-signed certificate for it, as files under
    workdir: an end-entity certificate (basic constraints CA:FALSE), or with
    ca=True a CA certificate (CA:TRUE, with pathlen when path_len is set)."""
    base = os.path.join(workdir, name)
    constraints = "critical,CA:FALSE"
    if ca:
        constraints = "critical,CA:TRUE" + ("" if path_len is None else ",pathlen:%d" % path_len)
    config = base + ".cnf"
    with open(config, "w") as f:
        f.write("[req]\ndistinguished_name = dn\nx509_extensions = ext\nprompt = no\n"
                "[dn]\nCN = %s\n"
                "[ext]\nbasicConstraints = %s\nsubjectKeyIdentifier = hash\n" % (subject_cn, constraints))
    _run(["openssl", "req", "-x509", "-config", config, "-newkey", "rsa:%d" % bits, "-nodes",
          "-keyout", base + ".key.pem", "-outform", "DER", "-out", base + ".crt.der", "-days", "30"])
    _run(["openssl", "pkey", "-in", base + ".key.pem", "-pubout", "-outform", "DER", "-out", base + ".pub.der"])
    with open(base + ".crt.der", "rb") as f:
        cert = f.read()
    return Credential(name, base + ".key.pem", base + ".crt.der", base + ".pub.der", cert)


class SoftHsm:
    """One SoftHSM2 token whose label is `label` (the reader name that
    pellomar sees, so that the reader prefix selects it), in workdir."""

    def __init__(self, workdir, label, pin="1234", so_pin="12345678"):
        if len(label.encode()) > 32:
            raise ValueError("a token label has at most 32 bytes: %r" % label)
        self.workdir = os.path.abspath(workdir)
        self.label = label
        self.pin = pin
        self.so_pin = so_pin
        self.module = module_path()
        self.tokens = os.path.join(self.workdir, "tokens")
        self.conf = os.path.join(self.workdir, "softhsm2.conf")
        os.makedirs(self.tokens, mode=0o700, exist_ok=True)
        with open(self.conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                    "slots.removable = false\n" % self.tokens)

    def env(self, base=None):
        """The environment for a process that should see the token."""
        env = dict(os.environ if base is None else base)
        env["SOFTHSM2_CONF"] = self.conf
        return env

    def extra_env(self):
        """Only the variable that env() adds (for harness.Install.extra_env)."""
        return {"SOFTHSM2_CONF": self.conf}

    def init_token(self):
        _run(["softhsm2-util", "--init-token", "--free", "--label", self.label,
              "--so-pin", self.so_pin, "--pin", self.pin], env=self.env())

    def _tool(self, *args):
        return _run(["pkcs11-tool", "--module", self.module, "--token-label", self.label,
                     "--login", "--pin", self.pin] + list(args), env=self.env())

    def add_container(self, id, label, cert_der=None, pubkey_der=None, exchange=True, signature=True):
        """A container: the certificate and/or the public key, both with CKA_ID
        `id` (bytes) and CKA_LABEL `label`. The public key gets CKA_ENCRYPT
        (and CKA_WRAP) = exchange and CKA_VERIFY = signature."""
        id_hex = id.hex()
        if cert_der:
            self._tool("--write-object", cert_der, "--type", "cert", "--id", id_hex, "--label", label)
        if pubkey_der:
            self._tool("--write-object", pubkey_der, "--type", "pubkey", "--id", id_hex, "--label", label)
            _run([sys.executable, os.path.abspath(__file__), "set-usage", self.module, self.label, self.pin,
                  id_hex, str(int(exchange)), str(int(signature))], env=self.env())

    def add_credential(self, id, credential, label=None, exchange=True, signature=True):
        """make_credential's certificate and public key as one container."""
        self.add_container(id, label or credential.name, credential.cert_der, credential.pubkey_der,
                           exchange, signature)

    def list_objects(self):
        """pkcs11-tool's listing of the token's public objects."""
        return _run(["pkcs11-tool", "--module", self.module, "--token-label", self.label, "--list-objects"],
                    env=self.env()).decode(errors="replace")

    def p11kit_tokens(self):
        """The token labels that `p11-kit list-modules` shows under softhsm2."""
        out = _run(["p11-kit", "list-modules"], env=self.env()).decode(errors="replace")
        labels, inside = [], False
        for line in out.splitlines():
            if re.match(r"^\S", line):
                inside = line.split(":")[0] == MODULE_NAME
            elif inside and line.strip().startswith("token:"):
                labels.append(line.split(":", 1)[1].strip())
        return labels


# The PKCS#11 calls of _set_usage: CK_FUNCTION_LIST's order, and the
# parameter types of those it calls.
_FUNCTIONS = ["C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
              "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
              "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
              "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
              "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit",
              "C_FindObjects", "C_FindObjectsFinal"]
_ULONG, _PTR = ctypes.c_ulong, ctypes.c_void_p
_PROTOTYPES = {
    "C_Initialize": [_PTR], "C_Finalize": [_PTR], "C_GetSlotList": [ctypes.c_ubyte, _PTR, _PTR],
    "C_GetTokenInfo": [_ULONG, _PTR], "C_OpenSession": [_ULONG, _ULONG, _PTR, _PTR, _PTR],
    "C_CloseSession": [_ULONG], "C_Login": [_ULONG, _ULONG, ctypes.c_char_p, _ULONG], "C_Logout": [_ULONG],
    "C_SetAttributeValue": [_ULONG, _ULONG, _PTR, _ULONG], "C_FindObjectsInit": [_ULONG, _PTR, _ULONG],
    "C_FindObjects": [_ULONG, _PTR, _ULONG, _PTR], "C_FindObjectsFinal": [_ULONG],
}
CKA_CLASS, CKA_ID, CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY = 0x0, 0x102, 0x104, 0x106, 0x10A
CKO_PUBLIC_KEY = 2
CKF_RW_SESSION, CKF_SERIAL_SESSION = 2, 4
CKU_USER = 1


class _Attribute(ctypes.Structure):
    _fields_ = [("type", ctypes.c_ulong), ("value", ctypes.c_void_p), ("length", ctypes.c_ulong)]


def _set_usage(module, token_label, pin, id_hex, exchange, signature):
    """Sets CKA_ENCRYPT, CKA_WRAP and CKA_VERIFY of the public keys with that ID."""
    lib = ctypes.CDLL(module)
    table = ctypes.POINTER(ctypes.c_void_p)()
    lib.C_GetFunctionList(ctypes.byref(table))
    # The list starts with its 2-byte version, padded to a pointer.
    fn = {name: ctypes.CFUNCTYPE(_ULONG, *args)(table[1 + _FUNCTIONS.index(name)])
          for name, args in _PROTOTYPES.items()}

    def check(rv, what):
        if rv != 0:
            raise RuntimeError("%s: 0x%x" % (what, rv))

    check(fn["C_Initialize"](None), "C_Initialize")
    try:
        count = ctypes.c_ulong(0)
        check(fn["C_GetSlotList"](1, None, ctypes.addressof(count)), "C_GetSlotList")
        slots = (ctypes.c_ulong * count.value)()
        check(fn["C_GetSlotList"](1, ctypes.addressof(slots), ctypes.addressof(count)), "C_GetSlotList")
        slot = None
        for candidate in slots[:count.value]:
            info = ctypes.create_string_buffer(512)  # CK_TOKEN_INFO starts with the 32-byte label
            if fn["C_GetTokenInfo"](candidate, info) == 0 and \
                    info.raw[:32].rstrip(b" ") == token_label.encode():
                slot = candidate
        if slot is None:
            raise RuntimeError("no token %r" % token_label)
        session = ctypes.c_ulong(0)
        check(fn["C_OpenSession"](slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, None, None,
                                  ctypes.addressof(session)), "C_OpenSession")
        check(fn["C_Login"](session.value, CKU_USER, pin.encode(), len(pin)), "C_Login")
        key_class = ctypes.c_ulong(CKO_PUBLIC_KEY)
        id_bytes = ctypes.create_string_buffer(bytes.fromhex(id_hex), len(id_hex) // 2)
        find = (_Attribute * 2)(_Attribute(CKA_CLASS, ctypes.addressof(key_class), ctypes.sizeof(key_class)),
                                _Attribute(CKA_ID, ctypes.addressof(id_bytes), len(id_hex) // 2))
        check(fn["C_FindObjectsInit"](session.value, ctypes.addressof(find), 2), "C_FindObjectsInit")
        objects = (ctypes.c_ulong * 16)()
        found = ctypes.c_ulong(0)
        check(fn["C_FindObjects"](session.value, ctypes.addressof(objects), 16, ctypes.addressof(found)),
              "C_FindObjects")
        fn["C_FindObjectsFinal"](session.value)
        flags = [ctypes.c_ubyte(int(exchange)), ctypes.c_ubyte(int(exchange)), ctypes.c_ubyte(int(signature))]
        usage = (_Attribute * 3)(*[_Attribute(kind, ctypes.addressof(flag), 1)
                                   for kind, flag in zip((CKA_ENCRYPT, CKA_WRAP, CKA_VERIFY), flags)])
        for obj in objects[:found.value]:
            check(fn["C_SetAttributeValue"](session.value, obj, ctypes.addressof(usage), 3),
                  "C_SetAttributeValue")
        fn["C_Logout"](session.value)
        fn["C_CloseSession"](session.value)
    finally:
        fn["C_Finalize"](None)


if __name__ == "__main__" and len(sys.argv) == 8 and sys.argv[1] == "set-usage":
    _set_usage(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6] == "1", sys.argv[7] == "1")
