"""The parent's ends of the pipes: a parent that has gone (its reading end of
standard output closed, or the parent process ended, and standard input at
its end) ends pellomar in order, with the token's certificates removed and
the servers ended; a parent that only closes standard input, or stops
reading standard error, or ends while another process holds standard input
open, does not."""

import os
import select
import signal
import subprocess
import sys
import time
import unittest

import certs
import harness as h
from harness import E2ETestCase

READER = "VSCard Reader 0"


class Parent:
    """A pellomar whose pipe ends this test holds and closes itself. Reports
    are read in this thread (a reading thread would keep an end open)."""

    def __init__(self, test, install, stderr_pipe=False, stderr_full=False, argv=None):
        if argv is None:
            argv = h.command(install.program)
            if h.ISOLATE:
                argv = h.in_own_netns(argv)
        self.stderr_path = os.path.join(install.dir, "stderr.txt")
        self._stderr_file = open(self.stderr_path, "wb")
        stderr = subprocess.PIPE if stderr_pipe else self._stderr_file
        self.unread = None
        if stderr_full:
            # A pipe that nobody reads, full before pellomar writes to it.
            self.unread, stderr = os.pipe()
            os.set_blocking(stderr, False)
            try:
                while os.write(stderr, b"f" * 4096):
                    pass
            except BlockingIOError:
                pass
            os.set_blocking(stderr, True)  # pellomar's writes wait, as on any pipe
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                     env=install.env(), cwd=install.dir, start_new_session=True)
        if stderr_full:
            os.close(stderr)
        self.out = b""
        test.addCleanup(self.close)

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().replace(b"\r\n", b"\n").decode("latin-1")

    def expect(self, *digits, timeout=10.0):
        for d in digits:
            line = d.encode() + h.EOL
            end = time.monotonic() + timeout
            while not self.out.startswith(line):
                if len(self.out) >= len(line):
                    raise AssertionError("expected %r, got %r\n%s" % (line, self.out, self.stderr_text()[-2000:]))
                left = end - time.monotonic()
                if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                    raise AssertionError("no report %r within %.1f s\n%s" % (d, timeout, self.stderr_text()[-2000:]))
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError("end of output before %r\n%s" % (d, self.stderr_text()[-2000:]))
                self.out += chunk
            self.out = self.out[len(line):]

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_end(self, stream):
        try:
            stream.close()
        except OSError:
            pass

    def wait(self, timeout):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("pellomar still running after %.1f s\n%s" % (timeout, self.stderr_text()[-2000:]))
        return rc & 0xFF if h.WINDOWS else rc

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream is not None:
                self.close_end(stream)
        if self.unread is not None:
            os.close(self.unread)
        self._stderr_file.close()


# The parent of pellomar in the Linux tests of a parent that dies: it runs
# pellomar with standard output and error its own (the test holds their
# reading ends, so the pipes never say that the parent is gone) and, with
# "own", standard input a pipe of its own fed from its standard input (that
# pipe ends with this process); with "shared", its own standard input. It
# writes pellomar's pid into a file. The test ends it with SIGKILL.
INTERMEDIATE = r"""
import os, subprocess, sys
own = sys.argv[1] == "own"
child = subprocess.Popen(sys.argv[3:], stdin=subprocess.PIPE if own else None)
with open(sys.argv[2] + ".new", "w") as f:
    f.write(str(child.pid))
os.replace(sys.argv[2] + ".new", sys.argv[2])
if own:
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        child.stdin.write(data)
        child.stdin.flush()
child.wait()
"""

# A launcher that does not wait (Linux): it starts pellomar with standard
# input a pipe of its own and ends the given milliseconds later; standard
# input then ends.
LAUNCHER = r"""
import subprocess, sys, time
subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE)
time.sleep(int(sys.argv[1]) / 1000)
"""


class ParentEnds(E2ETestCase):
    def test_launcher_that_does_not_wait_is_seen_gone(self):
        # Under Wine pellomar's start-up holds its parent a few hundred ms
        # after the launcher started it: the 50 ms one is gone before that.
        for ms in (50, 300):
            with self.subTest(ms=ms):
                inst = self.make_install()
                kit = inst.use_kit()
                if h.WINDOWS:
                    launcher = self.start(inst, "-d", pipe_launcher=["--exit-after", str(ms)])
                    pellomar = launcher.program_pid
                else:
                    argv = [sys.executable, "-c", LAUNCHER, str(ms), inst.program, "-d"]
                    if h.ISOLATE:
                        argv = h.in_own_netns(argv)
                    launcher = Parent(self, inst, argv=argv)
                    pellomar = h.wait_until(lambda: [q for q in h.tagged_pids(inst.tag)
                                                     if h.proc_cmdline(q)[:1] == [inst.program]], 5)[0]
                launcher.proc.wait(10)
                launcher_gone = time.monotonic()
                self.assertDead([pellomar], timeout=15, what="pellomar")
                ended = time.monotonic()
                text = inst.log_text()
                self.assertIn("the parent is gone (standard input has ended and the parent process has ended): "
                              "shutting down", text)
                self.assertIn("** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0", text)
                self.assertDead(kit.pids(), what="kit server")
                held = "held" if "STARTUP: parent process" in text else "gone before the hold"
                print("launcher of %d ms (%s): pellomar ended %.0f ms after the launcher was seen gone"
                      % (ms, held, (ended - launcher_gone) * 1000))

    @unittest.skipUnless(h.WINDOWS, "Wine only: the Linux build shows it in test_gone_parent_ends_it_without_a_report")
    def test_gone_parent_of_wine_pipes_is_asked_of_the_pipe(self):
        # Both pipes are Wine's own: the launcher closes its ends of both at
        # the end of its input, and pellomar asks its standard output.
        inst, kit, store, _ = self.token_install()
        p = self.start(inst, pipe_launcher=["--gone-parent"])
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=10)
        self.assertEqual(len(store.list(provider=certs.kit_csp_name())), 1)
        p.close_stdin()
        self.assertEqual(p.wait(5), 0)
        text = p.stderr_text()
        self.assertIn("the parent is gone (standard input has ended and standard output is closed): shutting down",
                      inst.log_text())
        self.assertRegex(inst.log_text(), r"SIGTERM s_hThread=0x[0-9a-f]+ exited\.\.\.")
        self.assertNotIn("TerminateThread", text)
        self.assertDead(kit.pids(), what="kit server")
        self.assertEqual(store.list(provider=certs.kit_csp_name()), [])

    @unittest.skipUnless(h.WINDOWS, "Windows only: test_dead_parent_is_seen_through_its_pidfd is the Linux one")
    def test_parent_that_ends_abruptly_is_seen_through_its_process(self):
        # The launcher gives pellomar a write-only standard output, whose
        # pipe cannot be asked for its reader, and ends by TerminateProcess.
        inst, kit, store, _ = self.token_install()
        p = self.start(inst, pipe_launcher=["--abrupt-parent"])
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=10)
        self.assertEqual(len(store.list(provider=certs.kit_csp_name())), 1)
        pellomar = p.program_pid
        p.close_stdin()
        self.assertDead([pellomar], timeout=10, what="pellomar")
        text = inst.log_text()
        self.assertIn("the parent is gone (standard input has ended and the parent process has ended): shutting down",
                      text)
        self.assertIn("** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0", text)
        self.assertDead(kit.pids(), what="kit server")
        self.assertEqual(store.list(provider=certs.kit_csp_name()), [])

    @unittest.skipUnless(h.WINDOWS, "Windows only: Linux does not ask the pipe")
    def test_the_process_that_made_the_standard_input_pipe_is_held_beside_the_parent(self):
        # The launcher makes the pipes and hands them to cmd, which starts
        # pellomar and waits for it: the parent lives on when the launcher
        # ends at once (TerminateProcess) at the end of its input.
        inst, kit, store, _ = self.token_install()
        launcher = h.require(h.build_file("tests", "pm-pipe-launcher.exe"), "pm-pipe-launcher")
        argv = ["wine", launcher, "--abrupt-parent", "cmd.exe", "/c", h.win_path(inst.program), "-d"]
        p = Parent(self, inst, argv=argv)
        p.expect("2")
        p.send(b"1\n")
        p.expect("3", "4")
        self.assertEqual(len(store.list(provider=certs.kit_csp_name())), 1)
        p.close_end(p.proc.stdin)
        self.assertEqual(p.wait(15), 9)  # the launcher's own end
        self.assertTrue(h.wait_until(lambda: "** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0" in inst.log_text(),
                                     10), inst.log_text()[-2000:])
        text = inst.log_text()
        self.assertRegex(text, r"STARTUP: process \d+ at the other end of standard input held")
        self.assertIn("the parent is gone (standard input has ended and the parent process has ended): shutting down",
                      text)
        self.assertDead(kit.pids(), what="kit server")
        self.assertEqual(store.list(provider=certs.kit_csp_name()), [])

    @unittest.skipIf(h.WINDOWS, "Linux only: test_parent_that_ends_abruptly_is_seen_through_its_process "
                     "is the Windows one")
    def test_dead_parent_is_seen_through_its_pidfd(self):
        for stdin_mode, ends in (("own", True), ("shared", False)):
            with self.subTest(stdin=stdin_mode):
                inst, kit, store, _ = self.token_install()
                pid_file = os.path.join(inst.dir, "pellomar.pid")
                argv = [sys.executable, "-c", INTERMEDIATE, stdin_mode, pid_file, inst.program]
                if h.ISOLATE:
                    argv = h.in_own_netns(argv)
                parent = Parent(self, inst, argv=argv)
                parent.expect("2")
                parent.send(b"1\n")
                parent.expect("3", "4")
                self.assertEqual(len(store.list(provider=certs.kit_csp_name())), 1)
                with open(pid_file) as f:
                    pellomar = int(f.read())
                os.kill(parent.proc.pid, signal.SIGKILL)
                parent.proc.wait(10)
                if ends:
                    self.assertDead([pellomar], timeout=10, what="pellomar")
                    self.assertIn("the parent is gone (standard input has ended and the parent process has "
                                  "ended): shutting down", inst.log_text())
                    self.assertDead(kit.pids(), what="kit server")
                    self.assertEqual(store.list(provider=certs.kit_csp_name()), [])
                else:
                    # Standard input is still the test's: pellomar runs on and answers.
                    parent.send(b"?\n")
                    parent.expect("4")
                    parent.send(b"e\n")
                    self.assertTrue(h.wait_until(lambda: not h.alive(pellomar), 10), "pellomar still running")
                    self.assertNotIn("the parent is gone", inst.log_text())
                    self.assertEqual(store.list(provider=certs.kit_csp_name()), [])

    def token_install(self):
        """An install on the kit whose token holds one certificate; an empty store."""
        inst = self.make_install()
        kit = inst.use_kit(conf={"cspname": certs.kit_csp_name()})
        cert = certs.make_cert("parent")
        kit.set_token([("alice", cert, None)])
        store = certs.Store(inst)
        store.clear()
        self.addCleanup(store.clear)
        return inst, kit, store, cert

    def connected(self, stderr_pipe=False):
        """A pellomar holding the card, the token's certificate in the store."""
        inst, kit, store, cert = self.token_install()
        p = Parent(self, inst, stderr_pipe=stderr_pipe)
        p.expect("2")
        p.send(b"1\n")
        p.expect("3", "4")
        self.assertEqual([e.thumbprint for e in store.list(provider=certs.kit_csp_name())], [certs.thumbprint(cert)])
        return inst, kit, store, p

    def assertOrderlyEnd(self, inst, kit, store, p, why):
        self.assertEqual(p.wait(5), 0)
        self.assertIn("the parent is gone (%s): shutting down" % why, p.stderr_text())
        # Under Wine the reader of a host pipe cannot be cancelled: it is
        # terminated, and closing the job then ends pellomar with status 0.
        self.assertIn("** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0", inst.log_text())
        self.assertDead(kit.pids(), what="kit server")
        self.assertEqual(store.list(provider=certs.kit_csp_name()), [])

    @unittest.skipIf(h.WINDOWS, "Wine cannot tell that the reading end of a host pipe is closed "
                     "(test_gone_parent_of_wine_pipes_is_asked_of_the_pipe shows it with Wine's own pipes)")
    def test_gone_parent_ends_it_without_a_report(self):
        inst, kit, store, p = self.connected()
        p.close_end(p.proc.stdin)
        p.close_end(p.proc.stdout)
        self.assertOrderlyEnd(inst, kit, store, p, "standard input has ended and standard output is closed")

    def test_closed_standard_output_ends_it_at_the_next_report(self):
        inst, kit, store, p = self.connected()
        p.close_end(p.proc.stdout)
        p.send(b"?\n")  # the answer cannot be written
        self.assertOrderlyEnd(inst, kit, store, p, "a report cannot be written, standard output is closed")

    def test_closed_standard_input_alone_keeps_it_running(self):
        inst, kit, store, p = self.connected()
        p.close_end(p.proc.stdin)
        kit.remove_card()
        p.expect("1", timeout=20)  # still reporting; the certificates left with the card
        self.assertTrue(p.proc.poll() is None)
        os.kill(p.proc.pid, 2)
        self.assertEqual(p.wait(10), 0)
        self.assertNotIn("the parent is gone", inst.log_text())

    def test_unread_standard_error_holds_up_nothing(self):
        # Reports, commands and the end go on while no console line can be
        # written; the log file gets every line.
        inst, kit, store, cert = self.token_install()
        p = Parent(self, inst, stderr_full=True)
        p.expect("2")
        p.send(b"1\n")
        p.expect("3", "4")
        self.assertEqual([e.thumbprint for e in store.list(provider=certs.kit_csp_name())], [certs.thumbprint(cert)])
        kit.remove_card()
        p.expect("1", timeout=20)
        kit.insert_card()
        p.expect("2", timeout=20)
        p.send(b"e\n")
        self.assertEqual(p.wait(10), 0)
        self.assertDead(kit.pids(), what="kit server")
        self.assertEqual(store.list(provider=certs.kit_csp_name()), [])
        log = inst.log_text()
        self.assertIn("STATE_DEVICE_AVAILABLE: connect s_command: >> STATE_DEVICE_CONNECTING", log)
        self.assertIn("** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0", log)

    def test_closed_standard_error_only_drops_console_lines(self):
        inst, kit, store, p = self.connected(stderr_pipe=True)
        p.close_end(p.proc.stderr)
        for _ in range(3):
            p.send(b"x\n")
            p.expect("4")
        p.send(b"e\n")
        self.assertEqual(p.wait(10), 0)
        self.assertDead(kit.pids(), what="kit server")
        self.assertEqual(store.list(provider=certs.kit_csp_name()), [])



@unittest.skipIf(h.WINDOWS, "the sample parent runs the Linux program")
class SampleParent(E2ETestCase):
    """examples/parent.py, the sample parent of the README."""

    def test_it_tells_the_reports_and_forwards_the_keys(self):
        inst = self.make_install()
        kit = inst.use_kit(card=True, conf={"cspname": certs.kit_csp_name()})
        kit.set_token([("alice", certs.make_cert("alice"), None), ("bob", None, certs.make_cert("bob"))])
        argv = [sys.executable, os.path.join(h.REPO, "examples", "parent.py"), inst.program]
        if h.ISOLATE:
            argv = h.in_own_netns(argv)
        env = inst.env()
        env["PATH"] = os.path.dirname(certs.CERTS_TOOL) + os.pathsep + env.get("PATH", os.defpath)
        parent = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env, cwd=inst.dir)
        self.addCleanup(parent.kill)
        lines = []
        for want, key in (("report 2: a card is in the reader", b"1\n"),
                          ("report 4: connected", b"e\n")):
            for line in iter(parent.stdout.readline, b""):
                lines.append(line.decode())
                if line.decode().startswith(want):
                    break
            else:
                self.fail("no %r in %r" % (want, lines))
            if key == b"e\n":
                # It says what the import put into the store, as the tool counts it.
                self.assertEqual(len(certs.Store(inst).list(provider=certs.kit_csp_name())), 2)
                self.assertEqual(lines[-1], "report 4: connected; 2 certificates imported into your store "
                                 "(pellomar-certs list)\n")
            parent.stdin.write(key)
            parent.stdin.flush()
        rest = parent.stdout.read().decode()
        self.assertEqual(parent.wait(20), 0)
        self.assertIn("pellomar ended with status 0", rest)


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
