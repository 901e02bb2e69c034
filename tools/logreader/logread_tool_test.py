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


    def write_log(self, keys, text):
        """A log file of the text, encrypted with the keys as pellomar does."""
        digits = keys.replace(" ", "").replace("\n", "")
        body = subprocess.run(["openssl", "enc", "-des-ede3-cfb", "-K", digits[:48], "-iv", digits[48:64]],
                              input=text, capture_output=True, check=True).stdout
        path = os.path.join(self.work.name, "pellomar.log.bin")
        with open(path, "wb") as f:
            f.write(b"Salted__" + bytes.fromhex(digits[64:80]) + body)
        return path

    def test_keys_that_do_not_fit_are_said_so_and_raw_prints_all_the_same(self):
        text = b"Log file initialized...Process: 'x'\n*[0001,00000001] \"hello\"\n"
        log = self.write_log(KEYS, text)
        self.assertEqual(text, subprocess.run([LOGREAD, self.keys, log], capture_output=True, check=True).stdout)
        other = os.path.join(self.work.name, "other")
        with open(other, "w") as f:
            f.write(KEYS.replace("0123", "3210", 1))
        result = self.run_logread(other, log)
        self.assertEqual(1, result.returncode)
        self.assertEqual("", result.stdout)
        self.assertIn("does not fit", result.stderr)
        raw = subprocess.run([LOGREAD, "--raw", other, log], capture_output=True)
        self.assertEqual(0, raw.returncode)
        self.assertEqual(len(text), len(raw.stdout))

    def test_help_version_and_bad_usage(self):
        help = subprocess.run([LOGREAD, "--help"], capture_output=True, text=True)
        self.assertEqual(0, help.returncode)
        for option in ("--raw", "--new-keys", "--version"):
            self.assertIn(option, help.stdout)
        version = subprocess.run([LOGREAD, "--version"], capture_output=True, text=True)
        self.assertRegex(version.stdout, r"^pellomar-logread \d+\.\d+\.\d+")
        for args, problem in (([], "no key file and log file"), (["--bogus", "a", "b"], "unknown option '--bogus'"),
                              (["a"], "a key file and a log file are needed"),
                              (["a", "b", "c"], "a key file and a log file are needed"),
                              (["--new-keys"], "option '--new-keys' needs a file"),
                              (["--new-keys", "a", "b"], "option '--new-keys' takes one file")):
            with self.subTest(args=args):
                bad = subprocess.run([LOGREAD, *args], capture_output=True, text=True, cwd=self.work.name)
                self.assertEqual(2, bad.returncode)
                self.assertEqual("pellomar-logread: %s\n" % problem, bad.stderr.splitlines(True)[0])
                self.assertIn("usage: pellomar-logread", bad.stderr)
        self.assertEqual(["keys"], os.listdir(self.work.name), "a bad command line writes no file")


if __name__ == "__main__":
    unittest.main()
