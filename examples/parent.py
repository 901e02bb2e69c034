#!/usr/bin/env python3
"""A small parent of pellomar.

It starts pellomar with pipes on its standard streams, prints every report
as words, shows pellomar's console log (its standard error, which a parent
must keep reading), and forwards the lines you type: 1 connects, 2
disconnects, e ends pellomar, and any other line (Enter alone) asks for the
state. At the end of your input it sends e. It ends with pellomar's status.

    python3 examples/parent.py [PROGRAM [OPTION...]]     (default: pellomar on PATH)
"""

import subprocess
import sys
import threading

MEANING = {
    "0": "no reader or no smart-card server",
    "1": "the reader is empty",
    "2": "a card is in the reader",
    "3": "connecting to the card",
    "4": "connected: the token's certificates are in your store",
}


def show_console(stream):
    for line in iter(stream.readline, b""):
        sys.stderr.write("pellomar: " + line.decode("utf-8", "replace"))
        sys.stderr.flush()


def forward_keys(child):
    try:
        for line in sys.stdin:
            child.stdin.write(line.encode())
            child.stdin.flush()
        child.stdin.write(b"e\n")
        child.stdin.flush()
    except (BrokenPipeError, ValueError):
        pass  # pellomar has ended


def main():
    argv = sys.argv[1:] or ["pellomar"]
    child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    threading.Thread(target=show_console, args=(child.stderr,), daemon=True).start()
    threading.Thread(target=forward_keys, args=(child,), daemon=True).start()
    for line in iter(child.stdout.readline, b""):
        digit = line.decode("ascii", "replace").strip()
        print("report %s: %s" % (digit, MEANING.get(digit, "unknown report")), flush=True)
    status = child.wait()
    print("pellomar ended with status %d" % status, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
