#!/usr/bin/env python3
"""The import's pace against OpenSC's own listing, and its cost per container
(Linux, as root):

- a PIV card of 24 certificates (9A, 9C, 9D, 9E and the 20 retired
  key-management slots; the kit's card, testkit/piv_card.py, on vpcd and a
  pcscd of the bench's own in a private mount namespace) walked as the
  import walks it (tests/csp-probe: one enumeration, then per container an
  acquire, its key and its certificate) against `pkcs11-tool -O`, which
  lists the whole card: the walk in a process of its own (module loaded,
  card read) and the walk of a running process, whose module is loaded and
  has read the card, as pellomar's is at a later connect; the tool's
  process; medians of N runs;
- the walk of a running process on the kit's module (libvtoken-p11.so) with
  10 and 100 containers: the time per container of each, the walk of an
  empty token taken off.

    import_pace.py [--build-dir build/linux] [--runs 11]

The build folder may be one of an older tree whose tests/csp-probe has
`--runs` (that file copied in), to compare. Prints figures only; it asserts
nothing.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests"))

import certs  # noqa: E402
import opensc  # noqa: E402
import private_pcscd  # noqa: E402
import realstack  # noqa: E402

PIV_SLOTS = ["9A", "9C", "9D", "9E"] + ["%02X" % (0x82 + n) for n in range(20)]
READER = "Virtual PCD 00 00"


def median_seconds(argv, env, runs, expect=None):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True)
        times.append(time.perf_counter() - start)
        if r.returncode != 0:
            raise RuntimeError("%s: status %d: %s" % (argv[0], r.returncode, r.stderr.decode(errors="replace")))
        if expect is not None and expect(r.stdout) is False:
            raise RuntimeError("%s: unexpected output %r" % (argv[0], r.stdout[:200]))
    return statistics.median(times)


def walk_ms(probe, module, reader, env, runs, count):
    """The median of runs walks in one running process, in ms."""
    r = subprocess.run([probe, "--runs", str(runs), module, reader], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    fields = r.stdout.strip().split("\t")
    if r.returncode != 0 or len(fields) != 3 or int(fields[1]) != count:
        raise RuntimeError("csp-probe --runs: status %d: %r %r" % (r.returncode, r.stdout, r.stderr))
    return float(fields[2])


def piv_card(probe, work, runs):
    why = realstack.missing() or opensc.missing() or private_pcscd.missing()
    if why:
        print("PIV card: skipped (%s)" % why)
        return
    stack = realstack.Stack(os.path.join(work, "stack"))
    pcscd = private_pcscd.PrivatePcscd(stack.readers, os.path.join(work, "pcscd.log"))
    args = []
    for slot in PIV_SLOTS:
        path = os.path.join(work, "card-%s.der" % slot)
        with open(path, "wb") as f:
            f.write(certs.make_cert("bench %s" % slot, kind="notca"))
        args.append("--cert=%s=%s" % (slot, path))
    pcscd.start()
    try:
        env = pcscd.client_env(os.environ)
        stack.insert_piv_card(*args)
        walk = [probe, opensc.MODULE_NAME, READER]
        tool = ["pkcs11-tool", "--module", opensc.module_path(), "-O"]
        # Until the card is seen whole.
        end = time.monotonic() + 20
        while True:
            r = subprocess.run(walk, env=env, capture_output=True)
            if r.stdout.count(b"\n") == len(PIV_SLOTS) or time.monotonic() > end:
                break
            time.sleep(0.2)
        if r.stdout.count(b"\n") != len(PIV_SLOTS):
            raise RuntimeError("the walk did not see the card's %d containers: %r" % (len(PIV_SLOTS), r.stdout[:300]))
        first_ms = 1000 * median_seconds(walk, env, runs, lambda out: out.count(b"\n") == len(PIV_SLOTS))
        warm_ms = walk_ms(probe, opensc.MODULE_NAME, READER, env, runs, len(PIV_SLOTS))
        tool_ms = 1000 * median_seconds(tool, env, runs)
        print("PIV card, %d certificates: pkcs11-tool -O %.1f ms; the import's walk in a process of its own "
              "%.1f ms (ratio %.2f), in a running process %.1f ms (ratio %.2f)"
              % (len(PIV_SLOTS), tool_ms, first_ms, first_ms / tool_ms, warm_ms, warm_ms / tool_ms))
    finally:
        stack.pull_card()
        pcscd.stop()


def kit_module(probe, module, work, runs):
    state = os.path.join(work, "state")
    env = dict(os.environ, VSCARD_STATE=state)

    def walk(count):
        with open(state, "w") as f:
            f.write("readers=Reader A|Reader B\ncard=present\n")
            for n in range(1, count + 1):
                f.write("container%d=bench %d\ncontainer%d.exchange=hex:3082%04x\n" % (n, n, n, n))
        return walk_ms(probe, module, "Reader A", env, runs, count)

    empty = walk(0)
    per = {count: (walk(count) - empty) / count for count in (10, 100)}
    print("kit's module, a running process: per container %.3f ms at 10, %.3f ms at 100 containers, ratio %.2f "
          "(empty token %.3f ms)" % (per[10], per[100], per[100] / per[10], empty))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    build = os.path.abspath(args.build_dir)
    probe = os.path.join(build, "tests", "csp-probe")
    module = os.path.join(build, "testkit", "libvtoken-p11.so")
    for path in (probe, module):
        if not os.path.exists(path):
            sys.exit("%s not built" % path)
    work = tempfile.mkdtemp(prefix="pm-import-pace-")
    try:
        print("build: %s" % build)
        kit_module(probe, module, work, args.runs)
        piv_card(probe, work, args.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
