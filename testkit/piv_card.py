"""An emulated PIV card on vsmartcard's virtual reader (vpcd).

The card holds the PIV application and the data objects that a reader of
the card gets without a PIN: the card capability container, the CHUID, the
discovery object, the key history object and the X.509 certificate objects of
the keys 9A, 9C, 9D, 9E and of the retired key-management keys 82 to 95.
Everything else is answered with a status word: no PIN is ever accepted and
no key is ever used.

    python3 piv_card.py --port PORT [--host HOST] [--cert SLOT=FILE]...
                        [--damaged SLOT=FILE:HOW]... [--delay-ms N] [--pull-at N]

--cert puts the certificate of FILE (DER or PEM) into the slot's object.
--damaged puts a damaged object into the slot: `cut` (the object ends in the
middle of the certificate that its length announces) or `badtime` (the
certificate is whole, but the first time of its validity is not a time).
--delay-ms makes the card wait before every answer. --pull-at N makes the
card leave the reader when the Nth read of a certificate object arrives,
before it answers, as a card pulled out in the middle of a read.

Runs under the interpreter that vicc runs under (Debian's /usr/bin/python3),
with vicc's modules (python3-virtualsmartcard) and the kit's Crypto to
Cryptodome shim (python3-pycryptodome), which it puts on its own path. It says on standard output when it
has reached vpcd (the card is in the reader then) and ends when vpcd closes
the connection, or with status 1 when vpcd cannot be reached.
"""

import argparse
import base64
import logging
import os
import socket
import sys
import time

# Debian 12 installs vicc's modules outside the interpreter's path, and they
# import `Crypto`, which Debian ships as `Cryptodome`.
sys.path[:0] = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "crypto_shim"),
                "/usr/lib/python3/site-packages/virtualsmartcard"]
from virtualsmartcard.VirtualSmartcard import SmartcardOS, VirtualICC  # noqa: E402

PIV_AID = bytes.fromhex("A000000308000010000100")
NIST_RID = PIV_AID[:5]

# Status words.
SW_OK = b"\x90\x00"
SW_WRONG_LENGTH = b"\x67\x00"
SW_SECURITY_NOT_SATISFIED = b"\x69\x82"
SW_CONDITIONS_NOT_SATISFIED = b"\x69\x85"
SW_WRONG_DATA = b"\x6A\x80"
SW_NOT_FOUND = b"\x6A\x82"
SW_WRONG_P1P2 = b"\x6A\x86"
SW_INS_NOT_SUPPORTED = b"\x6D\x00"
SW_CLA_NOT_SUPPORTED = b"\x6E\x00"
SW_PIN_NOT_VERIFIED = b"\x63\xC3"  # not verified, three tries left

# The key references and the tags of their certificate objects.
CERT_TAGS = {
    "9A": "5FC105",  # PIV authentication
    "9C": "5FC10A",  # digital signature
    "9D": "5FC10B",  # key management
    "9E": "5FC101",  # card authentication
}
RETIRED = ["%02X" % (0x82 + n) for n in range(20)]  # retired key management 1..20
for _n, _slot in enumerate(RETIRED):
    CERT_TAGS[_slot] = "5FC1%02X" % (0x0D + _n)

TAG_CCC = "5FC107"
TAG_CHUID = "5FC102"
TAG_DISCOVERY = "7E"
TAG_KEY_HISTORY = "5FC10C"

DAMAGES = ("cut", "badtime")


def tlv(tag, value):
    """A BER-TLV with a definite length (tag given in hex)."""
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes.fromhex(tag) + length + value


def fascn(agency, system, credential, series, issue, person, org_category, org, association):
    """The 25-byte FASC-N: 40 characters of 4 bits (least significant
    first) and an odd parity bit, between sentinels, closed by an LRC."""
    codes = {str(d): d for d in range(10)}
    codes.update({"SS": 0xB, "FS": 0xD, "ES": 0xF})
    chars = ["SS", *agency, "FS", *system, "FS", *credential, "FS", *series, "FS", *issue, "FS",
             *person, *org_category, *org, *association, "ES"]
    values = [codes[c] for c in chars]
    lrc = 0
    for v in values:
        lrc ^= v
    values.append(lrc)
    bits = ""
    for v in values:
        data = [(v >> i) & 1 for i in range(4)]
        bits += "".join(map(str, data)) + ("0" if sum(data) % 2 else "1")
    return int(bits, 2).to_bytes(25, "big")


def read_certificate(path):
    """DER bytes of a DER or PEM file."""
    with open(path, "rb") as f:
        data = f.read()
    if data.lstrip().startswith(b"-----BEGIN"):
        body = data.split(b"-----")[2]
        return base64.b64decode(b"".join(body.split()))
    return data


def der_header(data, offset):
    """(start of the value, length of the value) of the DER element at offset."""
    n = data[offset + 1]
    if n < 0x80:
        return offset + 2, n
    size = n & 0x7F
    return offset + 2 + size, int.from_bytes(data[offset + 2:offset + 2 + size], "big")


def damage_validity(der):
    """The certificate with the tag of its notBefore time turned into an
    INTEGER's: every length stays right, only the validity is no validity."""
    tbs, _ = der_header(der, 0)
    field, _ = der_header(der, tbs)
    if der[field] == 0xA0:  # the version
        start, length = der_header(der, field)
        field = start + length
    for _ in range(3):  # serial number, signature algorithm, issuer
        start, length = der_header(der, field)
        field = start + length
    not_before, _ = der_header(der, field)
    return der[:not_before] + b"\x02" + der[not_before + 1:]


def certificate_object(der, damage=None):
    """The content of a certificate object: the certificate (tag 70), the
    CertInfo byte (71: not compressed) and the error detection code (FE)."""
    if damage == "badtime":
        der = damage_validity(der)
    body = tlv("70", der) + tlv("71", b"\x00") + tlv("FE", b"")
    if damage == "cut":
        # The TLVs announce the whole certificate; the object ends halfway.
        return tlv("53", body)[: 8 + len(der) // 2]
    return tlv("53", body)


class PivCard(SmartcardOS):
    """The card's answers, one command APDU at a time."""

    ATR = bytes.fromhex("3B888001") + b"KitPIV01"

    def __init__(self, certs, damaged, delay_ms=0, pull_at=0):
        self.delay = delay_ms / 1000.0
        self.pull_at = pull_at
        self.cert_reads = 0
        self.pending = b""  # response bytes left for GET RESPONSE
        self.objects = {}
        retired = 0
        for slot, der in certs.items():
            self.objects[CERT_TAGS[slot]] = certificate_object(der)
        for slot, (der, how) in damaged.items():
            self.objects[CERT_TAGS[slot]] = certificate_object(der, how)
        for slot in list(certs) + list(damaged):
            if slot in RETIRED:
                retired = max(retired, RETIRED.index(slot) + 1)
        self.objects[TAG_CCC] = self.capability_container()
        self.objects[TAG_CHUID] = self.chuid()
        self.objects[TAG_DISCOVERY] = tlv("7E", tlv("4F", PIV_AID) + tlv("5F2F", b"\x40\x00"))
        # The retired keys with certificates on the card are numbered from 1.
        self.objects[TAG_KEY_HISTORY] = tlv("53", tlv("C1", bytes([retired])) + tlv("C2", b"\x00") + tlv("FE", b""))

    @staticmethod
    def capability_container():
        card_id = bytes.fromhex("A000000116") + b"\xFF\x02" + b"kit-piv-card01"
        fields = [
            ("F0", card_id), ("F1", b"\x21"), ("F2", b"\x21"), ("F3", b""), ("F4", b"\x00"),
            ("F5", b"\x10"), ("F6", b""), ("F7", b""), ("FA", b""), ("FB", b""), ("FC", b""),
            ("FD", b""), ("FE", b""),
        ]
        return tlv("53", b"".join(tlv(t, v) for t, v in fields))

    @staticmethod
    def chuid():
        # Agency code 9999: a card issued outside the federal government.
        number = fascn("9999", "9999", "999999", "0", "1", "1000000001", "1", "0000", "1")
        guid = bytes.fromhex("7069766b69743030706976636172643a")
        fields = tlv("30", number) + tlv("34", guid) + tlv("35", b"20991231") + tlv("3E", b"") + tlv("FE", b"")
        return tlv("53", fields)

    def application_property_template(self):
        return tlv("61", tlv("4F", PIV_AID[5:]) + tlv("79", tlv("4F", NIST_RID)) +
                   tlv("50", b"Kit PIV card"))

    def getATR(self):
        return self.ATR

    def powerUp(self):
        self.pending = b""

    def powerDown(self):
        self.pending = b""

    def reset(self):
        self.pending = b""

    def execute(self, msg):
        logging.info("command %s", msg.hex())
        if self.delay:
            time.sleep(self.delay)
        if len(msg) < 4:
            return SW_WRONG_LENGTH
        cla, ins, p1, p2 = msg[0], msg[1], msg[2], msg[3]
        data, le = parse_body(msg[4:])
        if data is None:
            return SW_WRONG_LENGTH
        if ins == 0xC0 and cla == 0x00:
            return self.get_response(le)
        self.pending = b""
        if cla != 0x00:
            return SW_CLA_NOT_SUPPORTED
        if ins == 0xA4:
            return self.select(p1, p2, data, le)
        if ins == 0xCB:
            return self.get_data(p1, p2, data, le)
        if ins == 0x20:
            return SW_PIN_NOT_VERIFIED if not data else SW_SECURITY_NOT_SATISFIED
        if ins in (0x87, 0x47, 0xDB, 0x24, 0x2C):
            # GENERAL AUTHENTICATE, GENERATE, PUT DATA, CHANGE and RESET RETRY:
            # nothing is done without a verified PIN, and no PIN verifies.
            return SW_SECURITY_NOT_SATISFIED
        return SW_INS_NOT_SUPPORTED

    def select(self, p1, p2, data, le):
        if p1 != 0x04 or not data or not PIV_AID.startswith(data):
            return SW_NOT_FOUND
        if p2 & 0x0C:  # no answer asked for
            return SW_OK
        return self.answer(self.application_property_template(), le)

    def get_data(self, p1, p2, data, le):
        if (p1, p2) != (0x3F, 0xFF):
            return SW_WRONG_P1P2
        if len(data) < 2 or data[0] != 0x5C or data[1] != len(data) - 2:
            return SW_WRONG_DATA
        tag = data[2:].hex().upper()
        if tag in CERT_TAGS.values():
            self.cert_reads += 1
            if self.pull_at and self.cert_reads >= self.pull_at:
                logging.info("pulled out at certificate read %d", self.cert_reads)
                os._exit(0)
        value = self.objects.get(tag)
        if value is None:
            return SW_NOT_FOUND
        return self.answer(value, le)

    def answer(self, value, le):
        """At most le bytes (256 for 0) now; 61 XX says how many remain."""
        n = le or 256
        self.pending = value[n:]
        if not self.pending:
            return value + SW_OK
        return value[:n] + bytes([0x61, min(len(self.pending), 256) & 0xFF])

    def get_response(self, le):
        if not self.pending:
            return SW_CONDITIONS_NOT_SATISFIED
        value, self.pending = self.pending, b""
        return self.answer(value, le)


def parse_body(body):
    """Data field and Le of a command APDU's body (short or extended
    lengths); data None when the lengths do not add up."""
    if not body:
        return b"", 0
    if len(body) == 1:
        return b"", body[0]
    if body[0] != 0 or len(body) < 3:
        lc = body[0]
        rest = body[1:]
        if len(rest) == lc:
            return rest, 0
        if len(rest) == lc + 1:
            return rest[:lc], rest[lc]
        return None, 0
    # Extended: 00 then two bytes of Lc (or of Le when nothing follows).
    n = int.from_bytes(body[1:3], "big")
    rest = body[3:]
    if not rest:
        return b"", n or 65536
    if len(rest) == n:
        return rest, 0
    if len(rest) == n + 2:
        return rest[:n], int.from_bytes(rest[n:], "big") or 65536
    return None, 0


class QuickAckSocket:
    """The link to vpcd, acknowledging every segment at once: vpcd writes a
    command's length and its bytes in two writes, and the second waits for
    the acknowledgement of the first (some 40 ms when it is delayed)."""

    def __init__(self, sock):
        self.sock = sock

    def recv(self, size):
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return self.sock.recv(size)

    def sendall(self, data):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class PivReader(VirtualICC):
    """vicc's link to vpcd, carrying the PIV card."""

    def __init__(self, card, host, port):
        self.os = card
        self.type = "piv"
        self.host = host
        self.port = port
        self.server_sock = None
        sock = self.connectToPort(host, port)
        sock.settimeout(None)
        self.sock = QuickAckSocket(sock)


def slot_file(text):
    slot, _, path = text.partition("=")
    slot = slot.upper()
    if slot not in CERT_TAGS or not path:
        raise argparse.ArgumentTypeError("SLOT=FILE with a slot of %s" % ", ".join(CERT_TAGS))
    return slot, path


def main():
    parser = argparse.ArgumentParser(description="An emulated PIV card on vpcd.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", type=slot_file, action="append", default=[], metavar="SLOT=FILE")
    parser.add_argument("--damaged", type=slot_file, action="append", default=[], metavar="SLOT=FILE:HOW")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--pull-at", type=int, default=0, metavar="N")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="%(asctime)s piv_card %(message)s")
    certs = {slot: read_certificate(path) for slot, path in args.cert}
    damaged = {}
    for slot, spec in args.damaged:
        path, _, how = spec.rpartition(":")
        if how not in DAMAGES or not path:
            parser.error("--damaged SLOT=FILE:HOW with HOW one of %s" % ", ".join(DAMAGES))
        damaged[slot] = (read_certificate(path), how)
    card = PivCard(certs, damaged, args.delay_ms, args.pull_at)
    try:
        reader = PivReader(card, args.host, args.port)
    except OSError as e:
        print("piv_card: cannot reach vpcd at %s:%d: %s" % (args.host, args.port, e), file=sys.stderr)
        return 1
    print("piv_card: connected to vpcd at %s:%d" % (args.host, args.port), flush=True)
    try:
        reader.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
