#!/usr/bin/env python3
"""Figures of a running pellomar on the virtual smart-card kit (Linux):

- idle CPU with a card present and no command, over 20 s, in percent of one
  core (from /proc/<pid>/stat), for pellomar and for the kit's server;
- peak resident memory of pellomar (VmHWM) after the whole run;
- the time from a '1' written to the "4" read, median of 20 connects (each
  followed by a disconnect); a connect waits for the next 500 ms step and
  connects one step later, so 0.5 to 1.0 s; the '1' is written at a random
  moment of the step.

    bench_device.py [--build-dir build/linux] [--idle-seconds 20] [--connects 20]

Prints figures only; it asserts nothing.
"""

import argparse
import os
import random
import statistics
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))
    ap.add_argument("--idle-seconds", type=float, default=20.0)
    ap.add_argument("--connects", type=int, default=20)
    args = ap.parse_args()
    os.environ["PELLOMAR_BUILD_DIR"] = os.path.abspath(args.build_dir)
    os.environ["PELLOMAR_TARGET"] = "linux"
    os.environ["PELLOMAR_E2E_ISOLATE"] = "0"
    sys.path.insert(0, os.path.join(REPO, "tests"))
    import harness as h

    inst = h.Install()
    p = None
    try:
        kit = inst.use_kit(card=True)
        p = h.Pellomar(inst)
        p.expect("2", timeout=20)
        time.sleep(1.0)
        server = kit.alive_pids()[0]
        s0 = h.cpu_ticks(server)
        cpu = h.cpu_percent(p.pid, args.idle_seconds)
        s1 = h.cpu_ticks(server)
        server_cpu = 100.0 * (s1 - s0) / os.sysconf("SC_CLK_TCK") / args.idle_seconds
        print("idle CPU, card present, %.0f s:  pellomar %.2f %% of one core, vscard-server %.2f %%"
              % (args.idle_seconds, cpu, server_cpu))

        latencies = []
        rng = random.Random(7)
        for _ in range(args.connects):
            # A parent writes at any moment of the 500 ms step.
            time.sleep(rng.uniform(0, 0.5))
            t0 = time.monotonic()
            p.send(b"1\n")
            p.expect("3", "4", timeout=5)
            latencies.append(time.monotonic() - t0)
            p.send(b"2\n")
            p.expect("2", timeout=5)
        ms = sorted(x * 1000 for x in latencies)
        print("'1' written to \"4\" read, %d connects:  median %.0f ms, min %.0f ms, max %.0f ms"
              % (len(ms), statistics.median(ms), ms[0], ms[-1]))
        print("peak RSS (VmHWM) of pellomar:  %d KiB" % h.vm_hwm_kib(p.pid))
        p.send(b"e\n")
        p.wait(15)
        return 0
    finally:
        if p is not None:
            p.kill()
        inst.cleanup()


if __name__ == "__main__":
    sys.exit(main())
