#!/usr/bin/env python3
"""A small parent of pellomar.

It starts pellomar with pipes on its standard streams, prints every report
as words, shows pellomar's console log (its standard error, which a parent
must keep reading), and forwards the lines you type: 1 connects, 2
disconnects, e ends pellomar, and any other line (Enter alone) asks for the
state. At the end of your input it sends e. At report 4 it says how many
certificates the connect put into your store, as `pellomar-certs list`
counts them (the tool beside PROGRAM, else on PATH). It ends with pellomar's
status.

    python3 examples/parent.py [PROGRAM [OPTION...]]     (default: pellomar on PATH)
"""

import os
import shutil
import subprocess
import sys
import threading

MEANING = {
    "0": "no reader or no smart-card server",
    "1": "the reader is empty",
    "2": "a card is in the reader",
    "3": "connecting to the card",
    "4": "connected",
}


def certs_tool(program):
    beside = os.path.join(os.path.dirname(os.path.abspath(program)), "pellomar-certs")
    return beside if os.path.exists(beside) else shutil.which("pellomar-certs")


def linked_certificates(tool):
    """The store's certificates linked to a provider, as `pellomar-certs
    list` shows them (its third column names the provider, `-` for none)."""
    if tool is None:
        return None
    r = subprocess.run([tool, "list"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return {line.split("\t")[0] for line in r.stdout.splitlines() if line.split("\t")[2:3] != ["-"]}


def imported(before, after):
    if before is None or after is None:
        return "; pellomar-certs could not be run, so the store was not counted"
    new = len(after - before)
    return "; %d certificate%s imported into your store (pellomar-certs list)" % (new, "" if new == 1 else "s")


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
    tool = certs_tool(argv[0] if os.sep in argv[0] else shutil.which(argv[0]) or argv[0])
    before = None
    for line in iter(child.stdout.readline, b""):
        digit = line.decode("ascii", "replace").strip()
        said = MEANING.get(digit, "unknown report")
        if digit in ("0", "1", "2"):  # no import runs then
            before = linked_certificates(tool)
        elif digit == "4":
            said += imported(before, linked_certificates(tool))
        print("report %s: %s" % (digit, said), flush=True)
    status = child.wait()
    print("pellomar ended with status %d" % status, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
