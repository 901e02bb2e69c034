"""pellomar-certs against a personal store in a temporary XDG_DATA_HOME.

PELLOMAR_CERTS names the program (ctest sets it); the openssl command makes
the certificates.
"""
import fcntl
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

CERTS = os.environ.get("PELLOMAR_CERTS", "")


def make_cert(folder, name, ca=False):
    """A self-signed certificate as (PEM path, DER path, thumbprint)."""
    pem = os.path.join(folder, name + ".pem")
    der = os.path.join(folder, name + ".der")
    extension = "basicConstraints=critical,CA:TRUE" if ca else "basicConstraints=critical,CA:FALSE"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", os.path.join(folder, name + ".key"), "-out", pem, "-days", "30",
                    "-subj", "/O=pellomar/CN=" + name, "-addext", extension],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER", "-out", der], check=True)
    out = subprocess.run(["openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"],
                         check=True, capture_output=True, text=True).stdout
    return pem, der, out.strip().split("=", 1)[1].replace(":", "").upper()


@unittest.skipUnless(CERTS and os.path.exists(CERTS), "PELLOMAR_CERTS does not name the program")
class CertsToolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.a = make_cert(cls.work.name, "alpha")
        cls.b = make_cert(cls.work.name, "beta")
        cls.c = make_cert(cls.work.name, "gamma")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.env = dict(os.environ, XDG_DATA_HOME=self.data.name)

    def tearDown(self):
        self.data.cleanup()

    def run_certs(self, *args, status=0):
        r = subprocess.run([CERTS, *args], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, status, "%r: %r %r" % (args, r.stdout, r.stderr))
        return r

    def listing(self, *args):
        """The first five columns of each line, which scripts rely on."""
        lines = self.run_certs("list", *args).stdout.splitlines()
        for line in lines:
            self.assertEqual(len(line.split("\t")), 8, line)
        return sorted("\t".join(line.split("\t")[:5]) for line in lines)

    def test_import_list_and_delete(self):
        self.assertEqual(self.listing(), [])
        self.run_certs("import", self.a[0])  # PEM, no link
        self.run_certs("import", self.b[1], "--provider", "Token CSP", "--container", "\\\\.\\Reader 0\\c1",
                       "--keyspec", "2")  # DER
        self.run_certs("import", self.c[0], "--container", "c3")  # a link without a provider
        expected = sorted([
            "%s\t-\t-\t-\tCN=alpha, O=pellomar" % self.a[2],
            "%s\t2\tToken CSP\t\\\\.\\Reader 0\\c1\tCN=beta, O=pellomar" % self.b[2],
            "%s\t1\t-\tc3\tCN=gamma, O=pellomar" % self.c[2],
        ])
        self.assertEqual(self.listing(), expected)
        for line in self.listing():
            self.assertRegex(line, r"^[0-9A-F]{40}\t")
        self.assertEqual(self.listing("--provider", "Token CSP"), [expected[[self.b[2] in e for e in expected].index(True)]])
        self.assertEqual(self.listing("--provider", "token csp"), [])  # case matters

        # Importing again replaces: one copy, with the new link.
        self.run_certs("import", self.a[1], "--provider", "Other")
        self.assertEqual(len(self.listing()), 3)
        self.assertIn("%s\t1\tOther\t-\tCN=alpha, O=pellomar" % self.a[2], self.listing())

        self.run_certs("delete", self.b[2].lower())
        self.assertEqual(len(self.listing()), 2)
        r = self.run_certs("delete", self.b[2], status=1)
        self.assertIn("no certificate", r.stderr)

    def test_non_ascii_names_come_back(self):
        self.run_certs("import", self.a[0], "--provider", "Prov\u00e9", "--container", "K\u00fcbel")
        self.assertEqual(self.listing("--provider", "Prov\u00e9"),
                         ["%s\t1\tProv\u00e9\tK\u00fcbel\tCN=alpha, O=pellomar" % self.a[2]])

    def test_issuer_serial_and_expiry_follow_the_five_columns(self):
        self.run_certs("import", self.a[0], "--provider", "-", "--container", '"c1"')
        line = self.run_certs("list").stdout.rstrip("\n")
        openssl = subprocess.run(["openssl", "x509", "-in", self.a[0], "-noout", "-serial", "-enddate"],
                                 check=True, capture_output=True, text=True).stdout
        serial = re.search(r"serial=([0-9A-F]+)", openssl).group(1)
        end = time.strptime(re.search(r"notAfter=(.*)", openssl).group(1).strip(), "%b %d %H:%M:%S %Y GMT")
        # A provider named "-" is quoted, so that it is not "no provider".
        self.assertEqual(line.split("\t"), [self.a[2], "1", '"-"', '"\\"c1\\""', "CN=alpha, O=pellomar",
                                            "CN=alpha, O=pellomar", serial,
                                            time.strftime("%Y-%m-%dT%H:%M:%SZ", end)])

    def test_help_and_version(self):
        r = self.run_certs("--help")
        for option in ("list", "import", "delete", "--provider", "--container", "--keyspec", "--version"):
            self.assertIn(option, r.stdout)
        self.assertRegex(self.run_certs("--version").stdout, r"^pellomar-certs \d+\.\d+\.\d+")
        r = self.run_certs("--frobnicate", status=2)
        self.assertIn("usage: pellomar-certs", r.stderr)

    def test_errors_and_bad_usage(self):
        junk = os.path.join(self.work.name, "junk.der")
        with open(junk, "wb") as f:
            f.write(b"not a certificate")
        cases = [
            ((), 2), (("frobnicate",), 2), (("list", "extra"), 2), (("list", "--provider"), 2),
            (("import",), 2), (("import", self.a[0], "--keyspec", "3", "--provider", "p"), 2),
            (("import", self.a[0], "--keyspec", "1"), 2), (("delete",), 2),
            (("import", junk), 1), (("import", os.path.join(self.work.name, "missing")), 1),
            (("delete", "not-a-thumbprint"), 1),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                r = self.run_certs(*args, status=status)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith("pellomar-certs: "), r.stderr)
        self.assertEqual(self.listing(), [])


def unix_socket(path, listening):
    """A socket of this user at path: one that listens, or one whose server
    died (bound, closed, left behind). The listening one is returned."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    if listening:
        s.listen(1)
        return s
    s.close()
    return None


@unittest.skipUnless(CERTS and os.path.exists(CERTS), "PELLOMAR_CERTS does not name the program")
class CleanTest(unittest.TestCase):
    """clean acts on the markers of runs that died, never while a pellomar
    holds the owner lock; markers are written as pellomar writes them."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.certs = {n: make_cert(cls.work.name, n) for n in ("left", "later", "relinked")}

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def setUp(self):
        self.data = tempfile.TemporaryDirectory()
        self.runtime = os.path.join(self.data.name, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.data.name, "data"), XDG_RUNTIME_DIR=self.runtime)
        self.folder = os.path.join(self.data.name, "data", "pellomar")
        self.socket_path = os.path.join(self.runtime, "p11-kit", "pkcs11")

    def tearDown(self):
        self.data.cleanup()

    def run_certs(self, *args, status=0):
        r = subprocess.run([CERTS, *args], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, status, "%r: %r %r" % (args, r.stdout, r.stderr))
        return r

    def providers(self):
        lines = self.run_certs("list").stdout.splitlines()
        return {line.split("\t")[0]: line.split("\t")[2] for line in lines}

    def dead_run(self):
        """A store as a run that died left it: its marker names "left" and
        "relinked" (since linked to another provider by someone else), and
        a line cut short; "later" came with the same provider afterwards."""
        for name, provider in (("left", "Token CSP"), ("later", "Token CSP"), ("relinked", "Other")):
            self.run_certs("import", self.certs[name][1], "--provider", provider, "--container", "c")
        marker = os.path.join(self.folder, "run-4242-1700000000.marker")
        with open(marker, "w") as f:
            f.write("pid 4242\ncsp Token CSP\ncert %s\ncert %s\ncert 0123" %
                    (self.certs["left"][2], self.certs["relinked"][2]))
        unix_socket(self.socket_path, listening=False)
        return marker

    def test_a_dead_runs_certificates_and_stale_socket_go_and_nothing_else(self):
        marker = self.dead_run()
        r = self.run_certs("clean")
        self.assertIn("removed %s, left by pellomar 4242 (provider Token CSP)" % self.certs["left"][2], r.stdout)
        self.assertIn("removed the stale socket " + self.socket_path, r.stdout)
        self.assertEqual(self.providers(), {self.certs["later"][2]: "Token CSP", self.certs["relinked"][2]: "Other"})
        self.assertFalse(os.path.exists(marker))
        self.assertFalse(os.path.lexists(self.socket_path))
        self.assertEqual(self.run_certs("clean").stdout, "")

    def test_a_held_owner_lock_leaves_the_store_alone(self):
        marker = self.dead_run()
        before = self.providers()
        with open(os.path.join(self.folder, "owner.lock"), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            r = self.run_certs("clean")
        self.assertEqual(r.stdout, "a running pellomar owns the store; nothing is cleaned\n")
        self.assertEqual(self.providers(), before)
        self.assertTrue(os.path.exists(marker))
        self.assertTrue(os.path.lexists(self.socket_path))

    def test_a_live_socket_or_no_marker_keeps_the_socket(self):
        listening = unix_socket(self.socket_path, listening=True)
        self.addCleanup(listening.close)
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "run-1-1.marker"), "w") as f:
            f.write("pid 1\ncsp Token CSP\n")
        self.run_certs("clean")
        self.assertTrue(os.path.lexists(self.socket_path))
        listening.close()
        os.unlink(self.socket_path)
        unix_socket(self.socket_path, listening=False)
        self.run_certs("clean")  # no marker left: the stale socket is not ours to judge
        self.assertTrue(os.path.lexists(self.socket_path))


CLIENT_MODULE = next((os.path.join(d, "p11-kit-client.so") for d in
                      ("/usr/lib/x86_64-linux-gnu/pkcs11", "/usr/lib/aarch64-linux-gnu/pkcs11", "/usr/lib/pkcs11")
                      if os.path.exists(os.path.join(d, "p11-kit-client.so"))), None)
TRUST_MODULE = CLIENT_MODULE and os.path.join(os.path.dirname(CLIENT_MODULE), "p11-kit-trust.so")


@unittest.skipUnless(CERTS and os.path.exists(CERTS) and os.name == "posix" and shutil.which("modutil") and
                     CLIENT_MODULE and os.path.exists(TRUST_MODULE),
                     "needs the Linux pellomar-certs, modutil (libnss3-tools) and p11-kit-modules")
class RegisterTest(unittest.TestCase):
    """register adds p11-kit's user module file and the NSS module entry;
    unregister takes back exactly that."""

    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        h = self.home.name
        self.env = dict(os.environ, HOME=h, XDG_CONFIG_HOME=os.path.join(h, "cfg"),
                        XDG_DATA_HOME=os.path.join(h, "data"))
        self.module_file = os.path.join(h, "cfg", "pkcs11", "modules", "pellomar.module")
        self.chrome = os.path.join(h, ".pki", "nssdb")
        self.profiles = [os.path.join(h, ".mozilla", "firefox", n) for n in ("a1.default", "b2.work")]

    def tearDown(self):
        self.home.cleanup()

    def run_certs(self, *args, status=0):
        r = subprocess.run([CERTS, *args], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, status, "%r: %r %r" % (args, r.stdout, r.stderr))
        return r

    def modutil(self, *args):
        subprocess.run(["modutil", *args, "-force"], env=self.env, check=True, stdin=subprocess.DEVNULL,
                       capture_output=True)

    def make_database(self, folder, module=None):
        """An NSS database, with the user's own module (name, library) in it."""
        os.makedirs(folder, exist_ok=True)
        self.modutil("-create", "-dbdir", "sql:" + folder)
        if module:
            self.modutil("-add", module[0], "-libfile", module[1], "-dbdir", "sql:" + folder)

    def pkcs11_txt(self, folder):
        with open(os.path.join(folder, "pkcs11.txt")) as f:
            return f.read()

    def test_register_then_unregister_leaves_every_database_as_it_was(self):
        self.make_database(self.chrome, ("trust", TRUST_MODULE))
        for profile in self.profiles:
            self.make_database(profile)
        before = {d: self.pkcs11_txt(d) for d in [self.chrome] + self.profiles}

        r = self.run_certs("register")
        with open(self.module_file) as f:
            self.assertIn("\nmodule: p11-kit-client.so\n", f.read())
        for folder in before:
            self.assertIn("library=%s\nname=pellomar\n" % CLIENT_MODULE, self.pkcs11_txt(folder), r.stdout)
        self.run_certs("register")  # a second time adds nothing twice
        self.assertEqual(self.pkcs11_txt(self.chrome).count("name=pellomar"), 1)

        self.run_certs("unregister")
        self.assertEqual({d: self.pkcs11_txt(d) for d in before}, before)
        self.assertFalse(os.path.exists(self.module_file))
        self.assertFalse(os.path.exists(os.path.join(self.home.name, "data", "pellomar", "registered")))
        self.assertEqual(self.run_certs("unregister").stdout, "")

    def test_a_missing_chrome_database_is_made(self):
        self.run_certs("register")
        self.assertIn("name=pellomar", self.pkcs11_txt(self.chrome))
        self.assertEqual(os.stat(self.chrome).st_mode & 0o777, 0o700)

    def test_what_is_not_ours_or_in_use_is_left_alone(self):
        os.makedirs(os.path.dirname(self.module_file))
        with open(self.module_file, "w") as f:
            f.write("module: my-own.so\n")
        self.make_database(self.chrome, ("client", CLIENT_MODULE))  # the user's own forward
        busy = self.profiles[0]
        self.make_database(busy)
        before = {d: self.pkcs11_txt(d) for d in (self.chrome, busy)}
        with open(os.path.join(busy, ".parentlock"), "w") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX)  # a Firefox that runs
            r = self.run_certs("register")
            self.assertIn("the Firefox profile '%s' is in use" % busy, r.stderr)
        self.assertIn("already has the module 'client'", r.stderr)
        self.assertIn("is someone else's", r.stderr)
        self.run_certs("unregister")
        self.assertEqual({d: self.pkcs11_txt(d) for d in before}, before)
        with open(self.module_file) as f:
            self.assertEqual(f.read(), "module: my-own.so\n")


if __name__ == "__main__":
    unittest.main()
