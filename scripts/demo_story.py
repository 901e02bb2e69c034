"""What the two demos share: the set-up of the test harness, and a parent
that tells a person each command it sends, each report it reads with its
meaning, the user's store, pellomar's configuration and, at the end, its
console log and decrypted log file."""

import argparse
import os
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MEANING = {
    "0": "no usable reader (no PC/SC context or no reader listed)",
    "1": "the reader is there, it holds no card",
    "2": "a card is present, not connected",
    "3": "connecting to the card",
    "4": "connected to the card",
}


def say(text=""):
    print(text, flush=True)


def set_up(description):
    """Reads the demo's options and makes the test harness importable for a
    pellomar of that build, in the machine's own network namespace."""
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument("--build-dir", default=os.path.join(REPO, "build", "linux"))
    args = ap.parse_args()
    os.environ["PELLOMAR_BUILD_DIR"] = os.path.abspath(args.build_dir)
    os.environ.setdefault("PELLOMAR_TARGET", "linux")
    os.environ["PELLOMAR_E2E_ISOLATE"] = "0"
    sys.path.insert(0, os.path.join(REPO, "tests"))


class Story:
    """The parent of one pellomar (`p`, set once it runs) and the store it
    fills (`store`), told with the seconds since the start; a report is
    waited for `timeout` seconds unless the step says otherwise."""

    def __init__(self, timeout=10.0):
        self.store = None
        self.p = None
        self.timeout = timeout
        self.t0 = time.monotonic()

    def stamp(self):
        return "[%5.1f s]" % (time.monotonic() - self.t0)

    def expect(self, *digits, timeout=None):
        for want in digits:
            got = self.p.read_report(timeout or self.timeout)
            say("%s pellomar reports %s   %s" % (self.stamp(), got, MEANING[got]))
            if got != want:
                raise SystemExit("demo: expected report %s, got %s" % (want, got))

    def send(self, line, why):
        say("%s parent sends %-4r %s" % (self.stamp(), line, why))
        self.p.send(line.encode() + b"\n")

    def show_store(self, when):
        entries = self.store.list()
        say("%s user's personal store %s: %d certificate%s" % (self.stamp(), when, len(entries),
                                                              "" if len(entries) == 1 else "s"))
        for e in entries:
            say("      %s  key spec %s  provider %r  container %r  %s" % (
                e.thumbprint[:16], e.key_spec, e.provider, e.container, e.subject))
        return entries

    def show_install(self, inst):
        say("  program:    %s" % inst.program)
        say("  log folder: %s  (SystemDrive=%s)" % (inst.sc_log, inst.drive))
        say("  configuration %s:" % os.path.basename(inst.conf_path))
        with open(inst.conf_path) as f:
            for line in f:
                say("    " + line.rstrip("\n"))
        say()

    def show_logs(self, inst):
        """Prints the console log and the decrypted log file; the number of log files."""
        say()
        say("---- standard error of pellomar (the console log) ----")
        say(self.p.stderr_text().rstrip("\n"))
        say()
        files = inst.log_files()
        say("---- log file %s, decrypted with pellomar-logread ----" % (os.path.basename(files[0]) if files else "(none)"))
        if files:
            say(inst.log_text(files[0]).rstrip("\n"))
        say("----")
        return len(files)

    def finish(self, ok):
        say("demo %s in %.1f s" % ("finished" if ok else "FAILED", time.monotonic() - self.t0))
        return 0 if ok else 1

    def failed(self, error):
        say("demo failed: %s" % error)
        if self.p is not None:
            say(self.p.stderr_text()[-3000:])
        return 1

    def close(self):
        if self.p is not None:
            self.p.kill()
