#!/usr/bin/env python3
"""Kills a process that writes long log lines, at a random moment, again and
again, and prints how many of the log files decrypt whole: every line after
the banner complete or, where the kill ended a write between two pages, the
start of a line kept as it is and ended by the line feed that the next line
begins with, and the line that a second writer appends after the kill
continuing the stream. It also prints how many files kept such a start.

Usage: python3 bench/log/kill_stress.py [runs] [build folder]
       (defaults: 100, build/linux)
"""
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

KEYS = "0123456789abcdef 23456789abcdef01 456789abcdef0123\nf69f2445df4f9b17 5a1700ff800a2573\n"
LINE = re.compile(r'\*\[\d+,\d+\] line (\d+), (\d+) bytes: "(x*)"')
# The shape of a line, every number and every run of x as one.
SHAPE = '*[0,0] line 0, 0 bytes: "x"'


def is_line_start(line):
    return SHAPE.startswith(re.sub(r"\d+", "0", re.sub(r"x+", "x", line)))


def wait_for_size(path, size, deadline):
    while time.monotonic() < deadline:
        try:
            if os.path.getsize(path) >= size:
                return True
        except OSError:
            pass
        time.sleep(0.001)
    return False


def whole(text, torn):
    """Why the text is not whole; None when it is. torn[0] counts the files
    that keep the start of a line."""
    if not text.startswith("Log file initialized...Process: '"):
        return "no opening"
    lines = text.split("\n")
    if lines[-1] != "":
        return "the text does not end with a line feed"
    body = [line for line in lines[:-1] if line.startswith("*[")]
    if len(body) < 2:
        return "fewer than two lines"
    for line in body[:-1]:
        match = LINE.fullmatch(line)
        if match and int(match.group(2)) == len(match.group(3)):
            continue
        if not is_line_start(line):
            return "a broken line of %d bytes" % len(line)
        torn[0] += 1
    if not LINE.fullmatch(body[-1]):
        return "the line after the kill is not whole"
    return None


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    build = sys.argv[2] if len(sys.argv) > 2 else "build/linux"
    writer = os.path.join(build, "bench", "log", "log_writer")
    logread = os.path.join(build, "tools", "logreader", "pellomar-logread")
    good = 0
    torn = [0]
    with tempfile.TemporaryDirectory() as work:
        keys = os.path.join(work, "keys")
        with open(keys, "w") as f:
            f.write(KEYS)
        for run in range(runs):
            log = os.path.join(work, "run%03d.log.bin" % run)
            process = subprocess.Popen([writer, keys, log])
            # At a random moment once some lines are in the file.
            wait_for_size(log, random.randint(2000, 400000), time.monotonic() + 20)
            process.send_signal(signal.SIGKILL)
            process.wait()
            subprocess.run([writer, keys, log, "1"], check=True)
            result = subprocess.run([logread, keys, log], capture_output=True)
            problem = "pellomar-logread failed" if result.returncode != 0 else whole(
                result.stdout.decode("latin-1"), torn)
            if problem:
                print("run %d: %s" % (run, problem))
            else:
                good += 1
            os.remove(log)
    print("%d of %d log files decrypt whole; %d kept the start of a line" % (good, runs, torn[0]))
    return 0 if good == runs else 1


if __name__ == "__main__":
    sys.exit(main())
