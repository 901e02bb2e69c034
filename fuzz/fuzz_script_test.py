"""scripts/fuzz.sh refuses what is not a fuzzer before it touches the tree,
and lists exactly the fuzzers that fuzz/CMakeLists.txt builds."""

import os
import re
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "fuzz.sh")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def built_fuzzers():
    with open(os.path.join(ROOT, "fuzz", "CMakeLists.txt")) as f:
        return re.findall(r"^ *pellomar_fuzzer\((\w+)", f.read(), re.M)


def run(*args):
    return subprocess.run(["sh", SCRIPT, *args], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, PELLOMAR_FUZZ_BUILD_DIR=os.path.join(ROOT, "build", "no-such-fuzz")))


class FuzzScript(unittest.TestCase):
    def test_lists_the_fuzzers_only(self):
        r = run()
        self.assertEqual(r.returncode, 2)
        listed = r.stderr.split("fuzzers:")[1].split()
        self.assertEqual(listed, built_fuzzers())
        self.assertNotIn("replay_main", listed)

    def test_refuses_a_name_that_is_no_fuzzer_and_leaves_nothing(self):
        before = sorted(os.listdir(CORPUS))
        for name in ("replay_main", "no_such_fuzzer", "../config", "config extra", "-h", ""):
            with self.subTest(name=name):
                r = run(name, "1")
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertIn("unknown fuzzer", r.stderr)
                self.assertEqual(sorted(os.listdir(CORPUS)), before)
        self.assertFalse(os.path.exists(os.path.join(ROOT, "build", "no-such-fuzz")))


if __name__ == "__main__":
    unittest.main()
