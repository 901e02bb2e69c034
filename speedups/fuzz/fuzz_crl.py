"""Feeds random and mutated DER through CRL() and build_revoked_dict().

Seeds are signed CRLs made by crlgen (SPEEDUPS_CRLGEN, or --crlgen).  Every
input must either be refused with OPENSSLError or parse into a CRL whose
count and dictionary are consistent; anything else, a crash included, is a
failure.  Run it against the AddressSanitizer build of the module to catch
memory errors and, at exit, leaks:

    LD_PRELOAD=$(g++ -print-file-name=libasan.so) PYTHONMALLOC=malloc \\
    PYTHONPATH=build/speedups/pkg-asan SPEEDUPS_CRLGEN=build/speedups/crlgen \\
    python3.10 speedups/fuzz/fuzz_crl.py --seconds 60

The run is reproducible from its seed; --last-input FILE writes each input to
FILE before it is tried, so that the one that crashed is left there.
"""

import argparse
import gc
import os
import random
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import support  # noqa: E402
from quess.speedups.speedups import CRL, OPENSSLError  # noqa: E402

INTERESTING = (0x00, 0x01, 0x7F, 0x80, 0x81, 0x82, 0x84, 0xFF)


def make_seeds():
    plain = support.crlgen()
    return [
        plain,
        support.with_empty_revoked_list(plain),
        support.crlgen(1, 255, 65536),
        support.crlgen("5/1", 5, -1, 0, "0x80" + "ab" * 19),
        support.crlgen("3/1", "4/6", "7/2"),
        support.crlgen(random=40, seed=3),
    ]


def header_offsets(data):
    """Offsets of the DER headers that a walk from the start can reach."""
    offsets = []
    stack = [(0, len(data))]
    while stack and len(offsets) < 400:
        start, end = stack.pop()
        offset = start
        while offset + 2 <= end:
            try:
                tag, content, next_offset = support.read_element(data, offset)
            except IndexError:
                break
            offsets.append(offset)
            if tag & 0x20 and next_offset <= end:  # constructed: walk inside
                stack.append((content, next_offset))
            if next_offset <= offset:
                break
            offset = next_offset
    return offsets


def mutate(rng, data, seeds):
    data = bytearray(data)
    for _ in range(rng.choice((1, 1, 1, 2, 3, 8))):
        choice = rng.randrange(9)
        position = rng.randrange(len(data)) if data else 0
        if choice == 0 and data:
            data[position] ^= 1 << rng.randrange(8)
        elif choice == 1 and data:
            data[position] = rng.choice(INTERESTING)
        elif choice == 2:
            data[position:position] = rng.randbytes(rng.randrange(1, 9))
        elif choice == 3 and data:
            del data[position:position + rng.randrange(1, 33)]
        elif choice == 4:
            data = data[:rng.randrange(len(data) + 1)]
        elif choice == 5 and data:
            piece = data[position:position + rng.randrange(1, 64)]
            target = rng.randrange(len(data) + 1)
            data[target:target] = piece
        elif choice == 6:
            other = rng.choice(seeds)
            cut = rng.randrange(len(other) + 1)
            data = data[:position] + other[cut:]
        else:
            offsets = header_offsets(bytes(data))
            if offsets:
                offset = rng.choice(offsets) + 1
                if offset < len(data):
                    if choice == 7:
                        data[offset] = (data[offset] + rng.choice((-2, -1, 1, 2))) & 0xFF
                    else:
                        data[offset] = rng.choice(INTERESTING)
    return bytes(data)


def random_input(rng):
    body = rng.randbytes(rng.randrange(0, 300))
    if rng.random() < 0.5:
        return body
    return bytes([0x30, min(len(body), 0x7F)]) + body


def check(data, as_bytearray):
    """Parses one input; returns True when it made a CRL."""
    try:
        crl = CRL(bytearray(data) if as_bytearray else data)
    except OPENSSLError as error:
        code, message = error.args
        assert isinstance(code, int) and 0 <= code < 2**32, error.args
        assert isinstance(message, bytes), error.args
        return False
    count = crl.get_revoked_num()
    assert count >= -1, count
    try:
        revoked = crl.build_revoked_dict()
    except OPENSSLError:
        return True
    assert len(revoked) <= max(count, 0), (len(revoked), count)
    for key, value in revoked.items():
        assert isinstance(key, bytes) and not key.startswith(b"\x00"), key
        assert isinstance(value, bytes) and value[:1] == b"\x30", value
    assert crl.build_revoked_dict() == revoked
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("SPEEDUPS_FUZZ_SECONDS", 60)))
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--crlgen", default=None, help="path of crlgen (else SPEEDUPS_CRLGEN)")
    parser.add_argument("--last-input", default=None, help="write each input here before trying it")
    args = parser.parse_args()
    if args.crlgen:
        os.environ["SPEEDUPS_CRLGEN"] = args.crlgen
    seed = args.seed if args.seed is not None else random.randrange(2**32)
    rng = random.Random(seed)
    print("fuzz_crl: seed %d, %.0f s" % (seed, args.seconds), flush=True)

    seeds = make_seeds()
    for data in seeds:
        assert check(data, False), "a seed does not parse"
    corpus = list(seeds)
    deadline = time.monotonic() + args.seconds
    runs = parsed = 0
    blocks_at_start = None
    while time.monotonic() < deadline:
        for _ in range(200):
            if rng.random() < 0.05:
                data = random_input(rng)
            else:
                data = mutate(rng, rng.choice(corpus), seeds)
            if args.last_input:
                with open(args.last_input, "wb") as stream:
                    stream.write(data)
            try:
                made = check(data, rng.random() < 0.2)
            except AssertionError:
                print("fuzz_crl: inconsistent result for input %s" % data.hex(), flush=True)
                raise
            runs += 1
            if made:
                parsed += 1
                if len(corpus) < 500 and rng.random() < 0.1:
                    corpus.append(data)
        if blocks_at_start is None:
            gc.collect()
            blocks_at_start = sys.getallocatedblocks()
    gc.collect()
    grown = sys.getallocatedblocks() - (blocks_at_start or 0)
    print("fuzz_crl: %d inputs, %d parsed, corpus %d, Python blocks grown by %d"
          % (runs, parsed, len(corpus), grown), flush=True)
    # Only the corpus may grow (under PYTHONMALLOC=malloc nothing is counted).
    if grown > 4 * len(corpus) + 1000:
        print("fuzz_crl: Python objects leak", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
