"""pellomar on the real Linux stack with a PIV card: pcscd (pellomar's
smart-card server) with the vpcd reader driver, the kit's emulated PIV card
on it, and OpenSC's PKCS#11 module as the provider (cspname=opensc-pkcs11,
loaded through p11-kit), as a Linux user with a PIV card or token has it.
What pellomar imports is compared with what OpenSC's own tool lists."""

import copy
import os
import unittest

import certs
import harness as h
import opensc
import realstack
from harness import E2ETestCase

READER = "Virtual PCD 00 00"  # the first reader of vpcd
PREFIX = "\\\\.\\%s\\" % READER
CSP = opensc.MODULE_NAME

# The card's certificates: slot -> (common name, key type, keyUsage).
CARD = {
    "9A": ("Alice PIV Authentication", "rsa", "digitalSignature"),
    "9C": ("Alice Digital Signature", "ec", "digitalSignature,nonRepudiation"),
    "9D": ("Alice Key Management", "rsa", "keyEncipherment"),
    "9E": ("Card Authentication", "rsa", None),
    "84": ("Alice Retired Key Management", "rsa", "keyEncipherment"),
    "85": ("Alice Retired Signature", "ec", "digitalSignature"),
    "86": ("Alice Retired Key Agreement", "ec", "keyAgreement"),
    "87": ("Alice Retired Non-repudiation EC", "ec", "nonRepudiation"),
    "88": ("Alice Retired Non-repudiation RSA", "rsa", "nonRepudiation"),
}
CA_SLOT = "82"  # a CA certificate; 83 stays empty
# A CCID reader's name as pcsc-lite lists it, 79 bytes: vpcd's readers named
# so, "... 00 00" and "... 00 01", share the 64 bytes of their OpenSC slot
# description ("<first 61 bytes>...").
LONG_NAME = "Identive CLOUD 2700 R Smart Card Reader [CCID Interface] (53311544200101)"

# What OpenSC makes of each slot's public key and how pellomar links it
# (measured with OpenSC 0.23): key spec 1 where the key may encrypt or wrap,
# 2 where it may only verify. 9E has the slot's usage (no keyUsage); the
# others follow their keyUsage, the card being issued outside the federal
# government: 85's EC key verifies (by its slot it would only derive), 86's
# may only derive and is neither; with nonRepudiation alone 87's EC key has
# no usage at all, 88's RSA key encrypts and verifies.
IMPORTED = {
    "9A": ("1", "PIV AUTH pubkey"),
    "9C": ("2", "SIGN pubkey"),
    "9D": ("1", "KEY MAN pubkey"),
    "9E": ("2", "CARD AUTH pubkey"),
    "84": ("1", "Retired KEY MAN 3"),
    "85": ("2", "Retired KEY MAN 4"),
    "88": ("1", "Retired KEY MAN 7"),
}

_certs = {}


def card_cert(slot):
    """The DER bytes of the slot's certificate, made once for the module."""
    if slot not in _certs:
        if slot == CA_SLOT:
            _certs[slot] = certs.make_cert("PIV Issuing CA", kind="ca-pathlen", key_usage="keyCertSign,cRLSign")
        else:
            name, key, usage = CARD[slot]
            _certs[slot] = certs.make_cert(name, kind="notca", key=key, key_usage=usage)
    return _certs[slot]


def setUpModule():
    realstack.private_run()  # before any thread; stack_for_test() skips with its reason


class PivCard(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        if h.WINDOWS:
            raise unittest.SkipTest("the real stack is Linux's")
        why = realstack.missing() or opensc.missing()
        if why:
            raise unittest.SkipTest(why)

    def setUp(self):
        self.inst = self.make_install()
        self.stack = realstack.stack_for_test(self, self.inst)
        self.inst.write_conf({"altscard": self.stack.library, "altscardservercmd": self.stack.server_cmd,
                              "cspname": CSP})
        self.store = certs.Store(self.inst)

    def card_args(self, slots, damaged=(), *extra):
        """piv_card.py's arguments for the certificates of these slots;
        damaged: (slot, how) pairs."""
        args = []
        for slot in slots:
            path = os.path.join(self.inst.dir, "card-%s.der" % slot)
            with open(path, "wb") as f:
                f.write(card_cert(slot))
            args.append("--cert=%s=%s" % (slot, path))
        for slot, how in damaged:
            path = os.path.join(self.inst.dir, "card-%s.der" % slot)
            with open(path, "wb") as f:
                f.write(card_cert(slot))
            args.append("--damaged=%s=%s:%s" % (slot, path, how))
        return args + list(extra)

    def start_pellomar(self):
        p = self.start(self.inst, debug="1")
        self.stack.netns_pid = p.pid if h.ISOLATE else None
        p.expect("1", timeout=8)
        return p

    def linked(self):
        """{thumbprint: (key spec, container)} of the certificates linked to OpenSC."""
        return {e.thumbprint: (e.key_spec, e.container) for e in self.store.list(provider=CSP)}

    def expected(self, imported):
        return {certs.thumbprint(card_cert(slot)): (spec, PREFIX + label)
                for slot, (spec, label) in imported.items()}

    def tool_view(self):
        """What pkcs11-tool lists of the card, as pellomar would link it:
        {thumbprint: (key spec, container)} of every certificate object whose
        public key may encrypt, wrap or verify, CA certificates left out."""
        env = self.inst.env()
        objects = opensc.objects(env)
        keys = {o["ID"]: o for o in objects if o["kind"] == "pubkey"}
        ca = certs.thumbprint(card_cert(CA_SLOT))
        view = {}
        for o in objects:
            if o["kind"] != "cert":
                continue
            thumbprint = certs.thumbprint(opensc.certificate(o["ID"], self.inst.dir, env))
            key = keys.get(o["ID"])
            usage = key["Usage"].split(", ") if key else []
            spec = "1" if "encrypt" in usage or "wrap" in usage else "2" if "verify" in usage else None
            if thumbprint != ca and spec:
                view[thumbprint] = (spec, PREFIX + key["label"])
        return view

    def name_readers(self, friendly_name):
        """vpcd's readers become "<friendly_name> 00 00" and "... 00 01"."""
        path = os.path.join(self.stack.readers, "vpcd")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace('"Virtual PCD"', '"%s"' % friendly_name))

    def second_reader(self):
        """The stack's card in vpcd's second reader, on the port after the first."""
        other = copy.copy(self.stack)
        other.port += 1
        other.vicc = None
        self.addCleanup(other.pull_card)
        return other

    def connect(self, p):
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=30)

    def test_a_reader_name_longer_than_a_slot_description_finds_its_slot(self):
        self.name_readers(LONG_NAME)
        reader = LONG_NAME + " 00 00"
        self.assertEqual(len(reader), 79)
        p = self.start_pellomar()
        self.stack.insert_piv_card(*self.card_args(["9A", "9C"]))
        self.connect(p)
        prefix = "\\\\.\\%s\\" % reader
        self.assertEqual(self.linked(), {certs.thumbprint(card_cert(slot)): (IMPORTED[slot][0], prefix + IMPORTED[slot][1])
                                         for slot in ("9A", "9C")})
        described = [d for d, _ in opensc.slots(self.inst.env())]
        self.assertEqual(described, [reader[:61] + "..."] * 2, "OpenSC shortens both readers' names alike")
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)

    def test_a_card_in_another_reader_labelled_with_the_readers_name_stays_out(self):
        p = self.start_pellomar()
        self.stack.insert_piv_card(*self.card_args(["9A"]))
        # Card B's token is labelled "Virtual PCD 00 00" by OpenSC: the
        # common name of its first certificate.
        other = self.second_reader()
        path = os.path.join(self.inst.dir, "card-b.der")
        with open(path, "wb") as f:
            f.write(certs.make_cert(READER, kind="notca", key="ec", key_usage="digitalSignature"))
        other.insert_piv_card("--cert=9C=%s" % path)
        self.assertTrue(h.wait_until(lambda: ("Virtual PCD 00 01", READER) in opensc.slots(self.inst.env()), 10,
                                     interval=0.2), "card B's token is in OpenSC's second slot")
        self.connect(p)
        self.assertEqual(self.linked(), self.expected({"9A": IMPORTED["9A"]}))
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)

    def test_connect_imports_what_opensc_lists_and_every_way_out_removes_it(self):
        leftover = certs.make_cert("left by an earlier run")
        self.store.put(leftover, provider=CSP, container=PREFIX + "PIV AUTH pubkey")
        self.store.put(certs.make_cert("someone else"), provider="Other CSP", container="x")
        p = self.start_pellomar()
        self.assertEqual(self.linked(), {}, "the start-up removes what an earlier run left")
        self.stack.insert_piv_card(*self.card_args(list(CARD) + [CA_SLOT]))
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=30)
        # The report comes after the import: the certificates are there.
        self.assertEqual(self.linked(), self.expected(IMPORTED))
        self.assertEqual(self.linked(), self.tool_view(), "pellomar imports what pkcs11-tool lists")
        self.assertIn((READER, CARD["9A"][0]), opensc.slots(self.inst.env()),
                      "OpenSC's slot is named after the reader, its token after the first certificate")
        text = p.stderr_text()
        self.assertIn("ImportCert_cb: IS A CA CERTIFICATE: path len = 2", text)
        self.assertIn("change_vreader(): CryptGetUserKey(AT_SIGNATURE): dwLe=0x8009000D", text)
        p.send("2\n")
        p.expect("2", timeout=8)
        self.assertEqual(self.linked(), {})
        p.send("1\n")
        p.expect("3", "4", timeout=30)
        self.assertEqual(self.linked(), self.expected(IMPORTED), "a second connect imports them again")
        p.interrupt()
        self.assertEqual(p.wait(15), 0)
        self.assertEqual(self.linked(), {}, "Ctrl+C removes them")
        self.assertEqual([e.subject for e in self.store.list()], ["CN=someone else"])

    def test_slow_card_with_damaged_objects(self):
        p = self.start_pellomar()
        # 9C: a whole object whose certificate's validity is damaged (OpenSC
        # passes it on, the store refuses it); 9D: an object cut short
        # (OpenSC drops the container).
        self.stack.insert_piv_card(*self.card_args(["9A", "9E"], [("9C", "badtime"), ("9D", "cut")],
                                                   "--delay-ms=60"))
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=60)
        self.assertEqual(self.linked(), self.expected({k: IMPORTED[k] for k in ("9A", "9E")}))
        text = p.stderr_text()
        self.assertIn("ImportCert_cb(): CertCreateCertificateContext() error 0x8009310B", text)
        self.assertNotIn("KEY MAN pubkey", text)
        labels = [o["label"] for o in opensc.objects(self.inst.env())]
        self.assertIn("SIGN pubkey", labels)
        self.assertNotIn("KEY MAN pubkey", labels)
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)
        self.assertEqual(self.linked(), {})

    def test_card_pulled_in_the_middle_of_the_import(self):
        p = self.start_pellomar()
        # The card leaves when OpenSC asks for the third certificate object,
        # the length of 9C's, 9A's being read whole.
        self.stack.insert_piv_card(*self.card_args(list(IMPORTED), (), "--pull-at=3"))
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=30)
        # As pcscd notices the card's going: OpenSC's token holds what was
        # read (9A is imported), or it is gone (the acquire fails, or, gone
        # before OpenSC listed it, no container is found); nothing else is
        # imported.
        imported = self.linked()
        self.assertLessEqual(imported.items(), self.expected({"9A": IMPORTED["9A"]}).items())
        # Away for 10 seconds, the card counts as gone and its certificates leave.
        p.expect("1", timeout=16)
        self.assertEqual(self.linked(), {})
        # A card put back in is read afresh.
        self.stack.insert_piv_card(*self.card_args(list(IMPORTED)))
        p.expect("2", timeout=8)
        p.send("1\n")
        p.expect("3", "4", timeout=30)
        self.assertEqual(self.linked(), self.expected(IMPORTED))
        p.send("e\n")
        self.assertEqual(p.wait(15), 0)
        self.assertEqual(self.linked(), {})


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
