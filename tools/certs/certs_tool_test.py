"""pellomar-certs against a personal store in a temporary XDG_DATA_HOME.

PELLOMAR_CERTS names the program (ctest sets it); the openssl command makes
the certificates.
"""
import os
import re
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


if __name__ == "__main__":
    unittest.main()
