"""The rules that run a test once more when Wine failed to start it, fed with
planted faults: the harness's retry of one end-to-end test method
(retry_fixture/planted_suite.py) and the Wine emulator's retry of a unit-test
program (cmake/wine-emulator.sh), both under the stand-in wine of
retry_fixture/bin; and, on the Windows build, a real program that aborts
before main once, under Wine.

Environment: PELLOMAR_BUILD_DIR, PELLOMAR_TARGET (as for the end-to-end
suites).
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "retry_fixture")
EMULATOR = os.path.join(harness.REPO, "cmake", "wine-emulator.sh")


def read_records(folder):
    """{test: (cause, result, first output)} of the retry records in the folder."""
    records = {}
    for path in glob.glob(os.path.join(folder, "*")):
        with open(path, encoding="utf-8") as f:
            head, first = f.read().split("first output:\n", 1)
        fields = dict(line.split(": ", 1) for line in head.splitlines())
        records[fields["test"]] = (fields["cause"], fields["result"], first)
    return records


class Fixture(unittest.TestCase):
    def fresh(self):
        """A new folder for a case: bin/wine's state and the records."""
        self.dir = tempfile.mkdtemp(prefix="pm-retry-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.state = os.path.join(self.dir, "state")
        self.retries = os.path.join(self.dir, "retries")
        os.makedirs(self.state)

    def env(self, runs, **extra):
        env = dict(os.environ)
        env.update(PATH=os.path.join(FIXTURE, "bin") + os.pathsep + env["PATH"], PLANTED_STATE=self.state,
                   PLANTED_RUNS=runs, PELLOMAR_RETRY_DIR=self.retries, PYTHONDONTWRITEBYTECODE="1", **extra)
        return env

    def runs(self):
        with open(os.path.join(self.state, "runs")) as f:
            return int(f.read())


class HarnessRetry(Fixture):
    """One method's pellomar that Wine failed to start runs that method once
    more; the other method's planted failure stands."""

    def run_planted(self, runs):
        build = os.path.join(self.dir, "build")
        os.makedirs(os.path.join(build, "supervisor"))
        open(os.path.join(build, "supervisor", "pellomar.exe"), "w").close()
        os.makedirs(os.path.join(self.dir, "prefix"))
        env = self.env(runs, PELLOMAR_TARGET="windows", PELLOMAR_BUILD_DIR=build,
                       WINEPREFIX=os.path.join(self.dir, "prefix"))
        r = subprocess.run([sys.executable, "-m", "unittest", "-v", "planted_suite"], cwd=FIXTURE, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertIn("Ran 2 tests", r.stderr)
        failed = set(re.findall(r"^(?:FAIL|ERROR): (test_\w+)", r.stderr, re.M))
        return r.returncode, failed, read_records(self.retries), r.stderr

    def test_only_the_method_whose_pellomar_wine_failed_to_start_runs_once_more(self):
        starts = "planted_suite.Planted.test_starts_pellomar"
        cases = [
            # bin/wine's runs of pellomar; the methods that fail; the records
            ("wine-54f,pellomar", {"test_fails_on_its_first_run"}, {starts: "passed on retry"}),
            ("wine-54f,wine-54f", {"test_fails_on_its_first_run", "test_starts_pellomar"},
             {starts: "failed on retry"}),
            ("other-start-failure,pellomar", {"test_fails_on_its_first_run", "test_starts_pellomar"}, {}),
            ("silent-0,pellomar", {"test_fails_on_its_first_run"}, {starts: "passed on retry"}),
            # Nothing printed and status 3: an abort before main, which stands.
            ("silent,pellomar", {"test_fails_on_its_first_run", "test_starts_pellomar"}, {}),
        ]
        for runs, failing, results in cases:
            with self.subTest(runs=runs):
                self.fresh()
                rc, failed, records, output = self.run_planted(runs)
                self.assertNotEqual(rc, 0, output)
                self.assertEqual(failed, failing, output)
                self.assertEqual({test: r[1] for test, r in records.items()}, results, output)
                for cause, _, first in records.values():
                    self.assertIn("no report within", first)
                    if runs.startswith("silent-0"):
                        self.assertEqual(cause, harness.WINE_NOT_STARTED_CAUSE)
                    else:
                        self.assertEqual(cause, harness.WINE_START_CAUSE)
                        self.assertIn("launch_server: error 0x0000054F", first)


class EmulatorRetry(Fixture):
    """A unit-test program runs once more only when it printed no line at all
    or failed in the loader's exit after every test passed."""

    def emulate(self, runs, *args):
        build = os.path.join(self.dir, "build")
        os.makedirs(build, exist_ok=True)
        env = self.env(runs, PELLOMAR_WINE_TEMPLATE=os.path.join(self.dir, "template"))
        return subprocess.run(["/bin/sh", EMULATOR, build, "--unit-test", os.path.join(build, "planted_test.exe")]
                              + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def test_what_runs_once_more(self):
        not_started = "Wine did not start the program (no line printed), status 3"
        loader = "every test passed, then Wine's loader failed in the program's exit"
        cases = [
            # bin/wine's runs; status; runs made; record's result and cause
            ("silent,passes", 0, 2, "passed on retry", not_started),
            ("silent,silent", 3, 2, "failed on retry", not_started),
            ("early-abort,passes", 3, 1, None, None),
            ("fails,passes", 1, 1, None, None),
            ("loader,passes", 0, 2, "passed on retry", loader),
            ("loader,loader", 127, 2, "failed on retry", loader),
            ("loader-after-failure,passes", 127, 1, None, None),
            ("loader-status-1,passes", 1, 1, None, None),
            ("loader-not-last,passes", 127, 1, None, None),
        ]
        for runs, status, made, result, cause in cases:
            with self.subTest(runs=runs):
                self.fresh()
                r = self.emulate(runs, "--gtest_filter=Suite.Test")
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertEqual(self.runs(), made)
                self.assertNotIn("unit-test program started", r.stdout + r.stderr)
                self.assertIn("wine-emulator.sh: planted_test.exe ended with status %d" % status, r.stderr)
                records = read_records(self.retries)
                if result is None:
                    self.assertEqual(records, {})
                    continue
                self.assertEqual(list(records), ["planted_test.exe: Suite.Test"])
                got_cause, got_result, _ = records["planted_test.exe: Suite.Test"]
                self.assertEqual(got_result, result)
                self.assertTrue(got_cause.startswith(cause), got_cause)

    def test_discovery_that_wine_did_not_start_runs_once_more_with_a_clean_list(self):
        self.fresh()
        r = self.emulate("silent,listing", "--gtest_list_tests")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Suite.\n  Test\n")  # text mode: CR LF read as LF
        self.assertEqual({test: rec[1] for test, rec in read_records(self.retries).items()},
                         {"planted_test.exe (test discovery)": "passed on retry"})


@unittest.skipUnless(harness.WINDOWS, "the Windows build's program under Wine")
class EarlyAbortUnderWine(unittest.TestCase):
    def test_a_program_that_aborts_before_main_once_stays_red(self):
        program = harness.require(harness.build_file("tests", "early-abort.exe"), "early-abort")
        folder = tempfile.mkdtemp(prefix="pm-retry-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = dict(os.environ, EARLY_ABORT_STATE=harness.win_path(os.path.join(folder, "state")),
                   PELLOMAR_RETRY_DIR=os.path.join(folder, "retries"))

        def run():
            return subprocess.run(["/bin/sh", EMULATOR, harness.BUILD_DIR, "--unit-test", program], env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

        first = run()
        self.assertNotEqual(first.returncode, 0, first.stdout + first.stderr)
        self.assertNotIn("once more", first.stderr)
        self.assertEqual(read_records(os.path.join(folder, "retries")), {})
        # The fault is a first run's only: the next run passes.
        second = run()
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertIn("[  PASSED  ] 1 test.", second.stdout)


if __name__ == "__main__":
    unittest.main()
