#!/usr/bin/env python3
"""Bounded fuzz run of pellomar's control channel on the virtual kit.

Random byte streams (lines of any length, NULs, high bytes, bursts, long
pauses) go into a running pellomar with a card present. Throughout, its
standard output must hold nothing but well-formed reports, it must stay
alive and answer a query; at the end 'e' must end it with status 0 and all
servers gone, and nothing in standard error may come from the sanitizers.
A second phase ends the input in the middle of the stream and checks that
pellomar does not spin.

    fuzz_control.py [--build-dir build/linux-asan] [--seconds 60] [--seed N]

Exit status 0 when every check held. Prints the seed, so a failure can be
run again with the same stream.
"""

import argparse
import os
import random
import sys
import time


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=None, help="build tree (default: build/linux-asan if built, else build/linux)")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=None)
    return ap.parse_args()


def pick_build(repo, wanted):
    if wanted:
        return os.path.abspath(wanted)
    for name in ("linux-asan", "linux"):
        d = os.path.join(repo, "build", name)
        if os.path.exists(os.path.join(d, "supervisor", "pellomar")):
            return d
    return os.path.join(repo, "build", "linux")


SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "SUMMARY: UndefinedBehaviorSanitizer")


def chunk(rng):
    """One random piece of input; never an 'e' (which ends the program)."""
    kind = rng.random()
    if kind < 0.35:
        first = rng.choice(b"0123xq\n\x00\x80\xff ")
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
        data = bytes([first]) + body + b"\n"
    elif kind < 0.55:
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 4096)))
    elif kind < 0.65:
        data = bytes([rng.choice(b"x\x00\x01\x7f\xc3")]) * rng.randrange(1000, 70000)
    elif kind < 0.80:
        data = b"".join(bytes([rng.choice(b"0123?\x80")]) + b"\n" for _ in range(rng.randrange(1, 50)))
    else:
        data = bytes(rng.choice(b"\n\r\x00") for _ in range(rng.randrange(1, 64)))
    return data.replace(b"e", b"E")


def main():
    args = parse_args()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    os.environ["PELLOMAR_BUILD_DIR"] = pick_build(repo, args.build_dir)
    os.environ.setdefault("PELLOMAR_TARGET", "linux")
    os.environ.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0")
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import harness as h

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    print("fuzz_control: build %s, %.0f s, seed %d" % (h.BUILD_DIR, args.seconds, seed), flush=True)

    failures = []
    stats = {"bytes": 0, "chunks": 0, "reports": 0, "queries": 0}

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL: " + what, flush=True)
        return cond

    inst = h.Install()
    p = None
    try:
        kit = inst.use_kit()
        p = h.Pellomar(inst)
        p.expect("2", timeout=20)
        end = time.monotonic() + args.seconds * 0.8
        next_query = time.monotonic() + 5
        while time.monotonic() < end and p.running():
            data = chunk(rng)
            try:
                p.send(data)
            except BrokenPipeError:
                break
            stats["bytes"] += len(data)
            stats["chunks"] += 1
            if rng.random() < 0.1:
                time.sleep(rng.choice([0.01, 0.2, 0.6]))
            if rng.random() < 0.02:
                kit.remove_card() if rng.random() < 0.5 else kit.insert_card()
            # Consume the reports; read_report fails on any malformed byte.
            while len(p.pending_stdout()) >= 1 + len(h.EOL):
                p.read_report(0.1)
                stats["reports"] += 1
            if time.monotonic() >= next_query:
                next_query = time.monotonic() + 5
                time.sleep(0.6)
                while p.pending_stdout():
                    p.read_report(1)
                    stats["reports"] += 1
                # The line feed ends a line that the stream left open.
                p.send(b"\nq\n")
                stats["queries"] += 1
                try:
                    p.read_report(3)
                    stats["reports"] += 1
                except AssertionError as e:
                    check(False, "no answer to a query: %s" % e)
                    break
        check(p.running(), "pellomar ended during the stream (status %r)" % p.proc.poll())
        if p.running():
            kit.insert_card()
            p.send(b"\ne\n")
            rc = p.wait(20)
            check(rc == 0, "exit status %r after 'e'" % rc)
            check(h.wait_dead(kit.pids(), 5), "servers alive after exit: %r" % kit.alive_pids())
        err = p.stderr_text()
        for marker in SANITIZER_MARKERS:
            check(marker not in err, "sanitizer report in stderr: %s" % marker)
        p.kill()

        # Phase two: the input ends in the middle of the stream.
        inst2 = h.Install()
        try:
            kit2 = inst2.use_kit()
            q = h.Pellomar(inst2)
            q.expect("2", timeout=20)
            for _ in range(rng.randrange(1, 30)):
                q.send(chunk(rng))
            q.send(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 700))).replace(b"e", b"E"))
            q.close_stdin()
            time.sleep(2.0)
            cpu = h.cpu_percent(q.pid, 3.0)
            check(cpu is not None and cpu < 15.0, "CPU after the end of input: %r%%" % cpu)
            if q.running():
                q.interrupt()
                rc = q.wait(20)
                check(rc == 0, "exit status %r after Ctrl+C" % rc)
            check(h.wait_dead(kit2.pids(), 5), "servers alive after Ctrl+C")
            err = q.stderr_text()
            for marker in SANITIZER_MARKERS:
                check(marker not in err, "sanitizer report in stderr (phase two): %s" % marker)
            q.kill()
        finally:
            inst2.cleanup()
    except AssertionError as e:
        check(False, str(e)[:2000])
    finally:
        if p is not None:
            p.kill()
        inst.cleanup()

    print("fuzz_control: %(chunks)d chunks, %(bytes)d bytes, %(reports)d reports, %(queries)d queries" % stats)
    print("fuzz_control: %d passed, %d failed" % (0 if failures else 1, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
