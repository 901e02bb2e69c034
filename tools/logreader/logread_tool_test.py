"""pellomar-logread given what is not a log file it can read: one clear error
line, exit status 1, no abort, bounded time and memory.

PELLOMAR_LOGREAD names the program (ctest sets it); PELLOMAR_SANITIZED=1
(the sanitizer build, whose shadow memory needs more address space than any
limit) leaves memory unbounded.
"""
import os
import resource
import subprocess
import tempfile
import unittest

LOGREAD = os.environ.get("PELLOMAR_LOGREAD", "")
KEYS = "0123456789abcdef 23456789abcdef01 456789abcdef0123\nf69f2445df4f9b17 5a1700ff800a2573\n"


SANITIZED = os.environ.get("PELLOMAR_SANITIZED") == "1"


def limit_memory():
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


@unittest.skipUnless(LOGREAD and os.path.exists(LOGREAD), "PELLOMAR_LOGREAD does not name the program")
class LogReadToolTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.keys = os.path.join(self.work.name, "keys")
        with open(self.keys, "w") as f:
            f.write(KEYS)

    def tearDown(self):
        self.work.cleanup()

    def run_logread(self, keys, log):
        return subprocess.run([LOGREAD, keys, log], capture_output=True, text=True, timeout=30,
                              preexec_fn=limit_memory)

    def test_what_is_no_readable_log_file_is_refused_with_one_line(self):
        missing = os.path.join(self.work.name, "missing", "file.log.bin")
        fifo = os.path.join(self.work.name, "fifo")
        os.mkfifo(fifo)
        long_keys = os.path.join(self.work.name, "long_keys")
        with open(long_keys, "w") as f:
            f.write(KEYS + " " * 4096)
        cases = [
            ("a folder", self.keys, self.work.name, "' is not a regular file"),
            ("a device that never ends", self.keys, "/dev/zero", "' is not a regular file"),
            ("a fifo", self.keys, fifo, "' is not a regular file"),
            ("a missing file", self.keys, missing, "' cannot be read"),
            ("a device as key file", "/dev/zero", missing, "' is not a regular file"),
            ("a fifo as key file", fifo, missing, "' is not a regular file"),
            ("a folder as key file", self.work.name, missing, "' is not a regular file"),
            ("a long key file", long_keys, missing, "' is longer than 4096 bytes"),
            ("a missing key file", missing, missing, "' cannot be read"),
        ]
        if os.geteuid() != 0:
            unreadable = os.path.join(self.work.name, "unreadable.log.bin")
            with open(unreadable, "wb") as f:
                f.write(b"Salted__12345678")
            os.chmod(unreadable, 0)
            cases.append(("an unreadable file", self.keys, unreadable, "' cannot be read"))
        for name, keys, log, ending in cases:
            with self.subTest(name):
                result = self.run_logread(keys, log)
                self.assertEqual(1, result.returncode, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(1, len(lines), result.stderr)
                self.assertTrue(lines[0].startswith("pellomar-logread: "), lines[0])
                self.assertIn(ending, lines[0])
                self.assertEqual("", result.stdout)


if __name__ == "__main__":
    unittest.main()
