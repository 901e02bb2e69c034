"""Fixtures for the speedups tests.

CRLs are made by the crlgen tool (its path in SPEEDUPS_CRLGEN), which signs
them with OpenSSL.  A small DER reader, independent of the module, tells what
each CRL holds so that results can be checked against it.
"""

import ctypes
import os
import subprocess


def crlgen(*entries, pem=False, random=0, seed=1):
    """A CRL with the given entries ("SERIAL" or "SERIAL/REASON"), in order."""
    tool = os.environ.get("SPEEDUPS_CRLGEN")
    if not tool:
        raise RuntimeError("SPEEDUPS_CRLGEN must name the crlgen tool")
    args = [tool]
    if pem:
        args.append("--pem")
    if random:
        args += ["--random", str(random), "--seed", str(seed)]
    args.append("--")
    args += [str(entry) for entry in entries]
    return subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout


# --- DER reading -----------------------------------------------------------

def read_element(data, offset):
    """(tag, content start, end) of the DER element at offset."""
    tag = data[offset]
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return tag, start, start + length


def children(data, start, end):
    """(tag, offset, content start, end) of each element between start and end."""
    offset = start
    while offset < end:
        tag, content, next_offset = read_element(data, offset)
        yield tag, offset, content, next_offset
        offset = next_offset


def _tbs(crl):
    _, start, _ = read_element(crl, 0)
    _, tbs_start, tbs_end = read_element(crl, start)
    return list(children(crl, tbs_start, tbs_end))


def _revoked_list(crl):
    """The element of the revoked list, or None, and the tbs fields."""
    fields = _tbs(crl)
    seen_time = False
    for field in fields:
        tag = field[0]
        if tag in (0x17, 0x18):  # UTCTime, GeneralizedTime
            seen_time = True
        elif seen_time and tag == 0x30:
            return field, fields
    return None, fields


def revoked_entries(crl):
    """(serial INTEGER content, entry DER) for every revoked entry, in order."""
    field, _ = _revoked_list(crl)
    if field is None:
        return []
    entries = []
    for _, offset, content, end in children(crl, field[2], field[3]):
        _, serial_start, serial_end = read_element(crl, content)
        entries.append((crl[serial_start:serial_end], crl[offset:end]))
    return entries


def serial_key(content):
    """The magnitude of a DER INTEGER content, big-endian, minimal length."""
    value = abs(int.from_bytes(content, "big", signed=True))
    return value.to_bytes((value.bit_length() + 7) // 8, "big")


def expected_revoked_dict(crl):
    result = {}
    for content, entry in revoked_entries(crl):
        result[serial_key(content)] = entry
    return result


def _encode(tag, content):
    length = len(content)
    if length < 0x80:
        header = bytes([tag, length])
    else:
        octets = length.to_bytes((length.bit_length() + 7) // 8, "big")
        header = bytes([tag, 0x80 | len(octets)]) + octets
    return header + content


def with_empty_revoked_list(crl):
    """The CRL with an empty revoked list inserted after its update times.

    DER encoders leave an empty list out, so this is made by hand; the
    signature no longer matches, which parsing does not check.
    """
    field, fields = _revoked_list(crl)
    assert field is None, "the CRL already has a revoked list"
    last_time = max(i for i, f in enumerate(fields) if f[0] in (0x17, 0x18))
    parts = [crl[f[1]:f[3]] for f in fields]
    parts.insert(last_time + 1, b"\x30\x00")
    tbs = _encode(0x30, b"".join(parts))
    _, start, end = read_element(crl, 0)
    _, _, tbs_end = read_element(crl, start)
    return _encode(0x30, tbs + crl[tbs_end:end])


# --- libcrypto ---------------------------------------------------------------

def libcrypto():
    """The libcrypto that this process has loaded (the module's own)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libcrypto.so"):
                lib = ctypes.CDLL(path)
                lib.ERR_peek_error.restype = ctypes.c_ulong
                lib.ERR_get_error.restype = ctypes.c_ulong
                lib.ERR_error_string_n.argtypes = [ctypes.c_ulong, ctypes.c_char_p, ctypes.c_size_t]
                lib.ERR_set_error.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
                return lib
    raise RuntimeError("libcrypto is not loaded")


def error_string(lib, code):
    buffer = ctypes.create_string_buffer(256)
    lib.ERR_error_string_n(code, buffer, len(buffer))
    return buffer.value
