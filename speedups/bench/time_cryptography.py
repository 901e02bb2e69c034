"""Times the same questions answered with the cryptography package.

Run with the interpreter that has it (Debian's python3-cryptography).  The
CRL is parsed, its entries counted, and a dict made from each serial
number's magnitude bytes to its entry.  cryptography gives no DER of a single
entry, so the dict holds its RevokedCertificate objects instead, which is
less work than encoding.  It caches the parsed entries on the CRL object, so
each round's dict is made from a freshly loaded CRL.

    python3 time_cryptography.py FILE REPS   medians in seconds, as JSON
"""

import json
import statistics
import sys
import time

from cryptography import x509


def build_dict(crl):
    result = {}
    for revoked in crl:
        serial = abs(revoked.serial_number)
        result[serial.to_bytes((serial.bit_length() + 7) // 8, "big")] = revoked
    return result


def main():
    with open(sys.argv[1], "rb") as stream:
        data = stream.read()
    reps = int(sys.argv[2])
    clock = time.perf_counter
    parse_times, count_times, dict_times = [], [], []
    for rep in range(reps + 1):
        start = clock()
        crl = x509.load_der_x509_crl(data)
        parsed = clock()
        count = len(crl)
        counted = clock()
        revoked = build_dict(crl)
        built = clock()
        assert len(revoked) == count
        del revoked, crl
        if rep:
            parse_times.append(parsed - start)
            count_times.append(counted - parsed)
            dict_times.append(built - counted)
    print(json.dumps({"parse": statistics.median(parse_times), "count": statistics.median(count_times),
                      "dict": statistics.median(dict_times)}))


if __name__ == "__main__":
    main()
