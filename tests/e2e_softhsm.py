"""SoftHSM2 as the provider on Linux: a token in a private folder, filled with
keys and certificates made by openssl and loaded with the stock tools, seen
by p11-kit as `softhsm2` and by our PKCS#11 provider (through csp-probe, which
walks the containers as certificate propagation does)."""

import os
import subprocess
import tempfile
import unittest

import harness
import softhsm

READER = "Virtual PCD 00 00"


@unittest.skipIf(harness.WINDOWS, "the PKCS#11 provider is the Linux one")
@unittest.skipIf(softhsm.missing(), softhsm.missing() or "")
class SoftHsmToken(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="pellomar-softhsm-")
        cls.hsm = softhsm.SoftHsm(cls.dir.name, READER)
        cls.hsm.init_token()
        cls.alice = softhsm.make_credential(cls.dir.name, "alice", "Alice")
        cls.bob = softhsm.make_credential(cls.dir.name, "bob", "Bob")
        cls.ca = softhsm.make_credential(cls.dir.name, "ca", "Token CA", ca=True, path_len=0)
        cls.hsm.add_credential(b"\x01", cls.alice)                                   # exchange and signature
        cls.hsm.add_credential(b"\x02", cls.bob, exchange=False)                     # signature only
        cls.hsm.add_credential(b"\x03", cls.ca)
        cls.hsm.add_container(b"\x04", "no certificate", pubkey_der=cls.alice.pubkey_der)
        cls.hsm.add_container(b"\xab\xcd", "", cert_der=cls.bob.cert_der)          # named by its ID
        # The public key's label names the container, not the certificate's.
        cls.hsm.add_container(b"\x05", "cert label", cert_der=cls.alice.cert_der)
        cls.hsm.add_container(b"\x05", "key label", pubkey_der=cls.alice.pubkey_der, exchange=False)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def probe(self, reader=READER, env=None):
        r = subprocess.run([harness.build_file("tests", "csp-probe"), softhsm.MODULE_NAME, reader],
                           env=env or self.hsm.env(), capture_output=True, timeout=60)
        return r.returncode, [line.split("\t") for line in r.stdout.decode().splitlines()]

    def test_p11kit_knows_the_module_and_its_private_token(self):
        self.assertIn(READER, self.hsm.p11kit_tokens())

    def test_the_provider_sees_the_containers(self):
        code, lines = self.probe()
        self.assertEqual(code, 0)
        # In the order of the module's object search, which SoftHSM2 does not
        # keep in creation order.
        self.assertCountEqual(lines, [
            ["alice", "1", self.alice.cert.hex()],
            ["bob", "2", self.bob.cert.hex()],
            ["ca", "1", self.ca.cert.hex()],
            ["no certificate", "error", "0x8010002C"],
            ["abcd", "error", "0x8009000D"],  # a certificate without a key
            ["key label", "2", self.alice.cert.hex()],
        ])

    def test_the_token_label_selects_the_reader(self):
        self.assertEqual(self.probe("Another Reader")[1], [["acquire", "error", "0x80100009"]])

    def test_without_the_private_configuration_the_token_is_not_there(self):
        env = self.hsm.env()
        empty = os.path.join(self.dir.name, "empty")
        os.makedirs(os.path.join(empty, "tokens"), exist_ok=True)
        with open(os.path.join(empty, "softhsm2.conf"), "w") as f:
            f.write("directories.tokendir = %s/tokens\nobjectstore.backend = file\n" % empty)
        env["SOFTHSM2_CONF"] = os.path.join(empty, "softhsm2.conf")
        self.assertEqual(self.probe(env=env)[1], [["acquire", "error", "0x80100009"]])


if __name__ == "__main__":
    unittest.main()
