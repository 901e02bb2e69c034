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
  empty token taken off;
- pellomar's import of that card (cspname=opensc-pkcs11, the bench's pcscd
  as the system's), median of N connects: by the log's clock from the
  enumeration's first line to the connected state, and its ratio to
  `pkcs11-tool -O`; from the '1' written to the "4" read (which includes
  the device loop's wait for its next turn); and the device flushes (fsync,
  fdatasync, syncfs, sync, msync, counted with strace -f) of a session of
  start, one connect, one disconnect and the end.

    import_pace.py [--build-dir build/linux] [--runs 11]

The build folder may be one of an older tree whose tests/csp-probe has
`--runs` (that file copied in), to compare. Prints figures only; it asserts
nothing.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests"))


def build_dir_argument(parser):
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))


# The harness takes the build folder and its isolation from the environment
# when it is imported.
_early = argparse.ArgumentParser(add_help=False)
build_dir_argument(_early)
os.environ["PELLOMAR_BUILD_DIR"] = os.path.abspath(_early.parse_known_args()[0].build_dir)
os.environ["PELLOMAR_E2E_ISOLATE"] = "0"

import certs  # noqa: E402
import harness as h  # noqa: E402
import opensc  # noqa: E402
import private_pcscd  # noqa: E402
import realstack  # noqa: E402

PIV_SLOTS = ["9A", "9C", "9D", "9E"] + ["%02X" % (0x82 + n) for n in range(20)]
READER = "Virtual PCD 00 00"
FLUSH_CALLS = ("fsync", "fdatasync", "syncfs", "sync", "msync")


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
        pellomar_import(env, runs, tool_ms)
    finally:
        stack.pull_card()
        pcscd.stop()


def session(inst, connects, wrap=()):
    """A pellomar session of connects connects and disconnects; the time of
    each connect, '1' written to "4" read, in ms."""
    p = h.Pellomar(inst, wrap=wrap)
    try:
        end = time.monotonic() + 20
        while p.read_report(max(0.1, end - time.monotonic())) != "2":
            pass
        times = []
        for _ in range(connects):
            start = time.perf_counter()
            p.send(b"1\n")
            p.expect("3", "4", timeout=30)
            times.append(1000 * (time.perf_counter() - start))
            p.send(b"2\n")
            p.expect("2", timeout=30)
        p.send(b"e\n")
        if p.wait(15) != 0:
            raise RuntimeError("pellomar: the end failed: %s" % p.stderr_text()[-2000:])
        return times
    finally:
        p.kill()


def imports_by_log(inst):
    """The time of each import by the log's clock, in ms: from the
    enumeration's first line to the connected state."""
    times = []
    for path in inst.log_files():
        begun = None
        for m in re.finditer(r"^\*\[\d+,(\d+)\] (.*)$", inst.log_text(path), re.M):
            if "change_vreader(): enumerating all certificates" in m.group(2):
                begun = int(m.group(1))
            elif "!! STATE_DEVICE_CONNECTED" in m.group(2) and begun is not None:
                times.append(int(m.group(1)) - begun)
                begun = None
    return times


def pellomar_import(env, runs, tool_ms):
    """pellomar's import of the card in the reader, against the tool's listing."""
    inst = h.Install(conf={"altscard": realstack.libpcsclite(), "cspname": opensc.MODULE_NAME})
    inst.extra_env["PCSCLITE_CSOCK_NAME"] = env["PCSCLITE_CSOCK_NAME"]
    try:
        # The first connect loads the module and reads the card: a later one
        # is what a user meets at every connect.
        connect_ms = statistics.median(session(inst, runs + 1)[1:])
        import_ms = statistics.median(imports_by_log(inst)[1:])
        line = ("pellomar's import of the card, a later connect: %.0f ms by the log (ratio to pkcs11-tool -O %.2f), "
                "'1' written to \"4\" read %.0f ms" % (import_ms, import_ms / tool_ms, connect_ms))
        if shutil.which("strace") is None:
            print(line + "; flushes not counted (no strace)")
            return
        trace = os.path.join(inst.dir, "flushes.txt")
        session(inst, 1, wrap=["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(FLUSH_CALLS)])
        with open(trace) as f:
            calls = [l for l in f if re.search(r"\b(%s)\(" % "|".join(FLUSH_CALLS), l)]
        print(line + "; device flushes of a session of start, one connect, one disconnect and the end: %d"
              % len(calls))
    finally:
        inst.cleanup()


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
    build_dir_argument(parser)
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
