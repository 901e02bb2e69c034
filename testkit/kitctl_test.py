#!/usr/bin/env python3
"""kitctl against the built kit.

    kitctl_test.py [KIT_DIR [WINE...]] [unittest options]

KIT_DIR is <build>/testkit; WINE, when given, is the command that runs a
Windows program (the build's emulator), and the kit is the Windows build.
Without arguments the environment variables KIT_DIR and KIT_WINE (words
separated by spaces) stand in for them.
"""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kitctl  # noqa: E402

KIT_DIR = os.environ.get("KIT_DIR", "")
WINE = os.environ.get("KIT_WINE", "").split()
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    KIT_DIR, WINE = sys.argv[1], []
    while len(sys.argv) > 2 and not sys.argv[2].startswith("-"):
        WINE.append(sys.argv.pop(2))
    del sys.argv[1]


def request(port, line):
    """One raw request to the server; its answer line."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
        connection.sendall(line.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = connection.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer.decode().rstrip("\n")


def wait_until(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


class StateTest(unittest.TestCase):
    def test_knobs_round_trip_through_an_atomic_replace(self):
        with kitctl.Kit(KIT_DIR or ".") as kit:
            kit.set_readers("Reader A", "Reader B")
            kit.insert_card()
            kit.set_in_use(reader=2)
            kit.set_connect_fail()
            self.assertEqual(kit.bump_epoch(), 1)
            state = kit.state()
            self.assertEqual(state["readers"], "Reader A|Reader B")
            self.assertEqual((state["card"], state["card2"]), ("present", "inuse"))
            self.assertEqual((state["connect_fail"], state["epoch"]), ("1", "1"))
            kit.set_readers()
            self.assertEqual(kit.state()["readers"], "")
            self.assertEqual(os.listdir(kit.root), ["state"])

    def test_windows_paths_and_command_lines(self):
        self.assertEqual(kitctl.windows_path("/tmp/a b/x"), "Z:\\tmp\\a b\\x")
        with kitctl.Kit("/opt/kit", windows=True, port=4242) as kit:
            root = kitctl.windows_path(kit.root)
            self.assertEqual(kit.library("vscard_plain"), "Z:\\opt\\kit\\vscard_plain.dll")
            self.assertEqual(kit.server_command(no_listen=True),
                             "Z:\\opt\\kit\\vscard-server.exe --port 4242 --state %s\\state --no-listen" % root)
            self.assertEqual(kit.token_server_command(),
                             "Z:\\opt\\kit\\vtoken-server.exe --pids %s\\token.pids" % root)

    def test_call_lines_parse_into_names_and_fields(self):
        call = kitctl.Call("SCardConnectA\tcontext=0x1\treader=VSCard Reader 0\tshare=2\trc=0x00000000")
        self.assertEqual(call.name, "SCardConnectA")
        self.assertEqual(call.get("reader"), "VSCard Reader 0")
        self.assertEqual(call.get("rc"), "0x00000000")


@unittest.skipUnless(KIT_DIR, "KIT_DIR names no built kit")
class ServerTest(unittest.TestCase):
    def setUp(self):
        self.kit = kitctl.Kit(KIT_DIR, windows=bool(WINE), wine=WINE or "wine")
        self.addCleanup(self.kit.close)

    def test_server_answers_logs_and_records_its_host_pid(self):
        process = self.kit.start_server()
        self.assertEqual(self.kit.pids(), [process.pid])
        self.assertTrue(request(self.kit.port, "SCardEstablishContext 2").startswith("0 "))
        self.kit.set_no_context()
        self.assertEqual(request(self.kit.port, "SCardEstablishContext 2"), str(0x8010001D))
        self.assertEqual([call.get("rc") for call in self.kit.calls("SCardEstablishContext")],
                         ["0x00000000", "0x8010001D"])

        self.assertTrue(self.kit.kill(process.pid))
        self.assertTrue(wait_until(lambda: not self.kit.alive_pids()))
        # Under Wine the socket can outlive the host pid for a moment.
        self.assertTrue(wait_until(lambda: not self.kit.listening()))
        self.kit.start_server()
        self.assertEqual(len(self.kit.alive_pids()), 1)

    def test_a_second_server_on_the_port_exits_with_one(self):
        first = self.kit.start_server()
        argv = self.kit.server_argv()
        if self.kit.windows:
            argv = self.kit.wine + argv
        second = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 1)
        self.assertEqual(second.stderr.decode().replace("\r\n", "\n").strip(),
                         "vscard-server: cannot listen on 127.0.0.1:%d" % self.kit.port)
        # It recorded its start and ended; the first server still serves.
        self.assertEqual(len(self.kit.pids()), 2)
        self.assertEqual(self.kit.alive_pids(), [first.pid])
        self.assertTrue(request(self.kit.port, "SCardEstablishContext 2").startswith("0 "))

    def test_no_listen_server_and_token_server_record_themselves(self):
        server = self.kit.start_server(no_listen=True)
        token = self.kit.start_token_server()
        self.assertTrue(wait_until(lambda: self.kit.pids() and self.kit.token_pids()))
        self.assertEqual((self.kit.pids(), self.kit.token_pids()), ([server.pid], [token.pid]))
        self.assertFalse(self.kit.listening())
        self.assertEqual(self.kit.alive_pids(), self.kit.pids())


if __name__ == "__main__":
    unittest.main()
