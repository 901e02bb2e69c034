"""Linux: every process that the servers start ends with pellomar, also a
daemon that left its server's session; and the instance guard holds across
network namespaces (its lock file)."""

import os
import unittest

import harness as h
from harness import E2ETestCase


@unittest.skipIf(h.WINDOWS, "the job object ends a server's descendants on Windows")
class ServerDescendants(E2ETestCase):
    def daemon_install(self, server_waits):
        """A kit install whose token server is a shell that starts a setsid daemon."""
        inst = self.make_install()
        id_file = os.path.join(inst.dir, "daemon.pid")
        script = os.path.join(inst.dir, "tcserver.sh")
        with open(script, "w") as f:
            f.write("setsid sleep 600 </dev/null >/dev/null 2>&1 &\necho $! >%s.new\nmv %s.new %s\n%s"
                    % (id_file, id_file, id_file, "wait\n" if server_waits else ""))
        inst.use_kit(conf={"tcservercmd": "/bin/sh " + script})
        return inst, id_file

    def daemon_pid(self, id_file):
        found = h.wait_until(lambda: os.path.exists(id_file), 10)
        self.assertTrue(found, "the server started no daemon")
        with open(id_file) as f:
            pid = int(f.read())
        # A session of its own (the shell may name it before setsid ran).
        self.assertTrue(h.wait_until(lambda: h.alive(pid) and os.getsid(pid) == pid, 5))
        return pid

    def test_daemons_end_on_every_orderly_path(self):
        for way in ("exit command", "interrupt"):
            for server_waits in (False, True):
                with self.subTest(way=way, server_waits=server_waits):
                    inst, id_file = self.daemon_install(server_waits)
                    p = self.start(inst)
                    p.expect("2", timeout=10)
                    daemon = self.daemon_pid(id_file)
                    if way == "exit command":
                        p.send("e\n")
                    else:
                        p.interrupt()
                    self.assertEqual(p.wait(15), 0)
                    self.assertDead([daemon], what="daemon")


@unittest.skipIf(h.WINDOWS or not h.ISOLATE, "needs network namespaces (root, unshare)")
class GuardAcrossNamespaces(E2ETestCase):
    def test_a_second_instance_in_another_namespace_is_refused(self):
        inst = self.make_install()
        kit = inst.use_kit()
        first = self.start(inst)  # in a network namespace of its own
        first.expect("2", timeout=10)
        second = self.start(inst)  # in another one, sharing the lock file
        self.assertEqual(second.wait(15), 0)
        self.assertIn("another instance already exists", second.stderr_text())
        self.assertTrue(first.running())
        self.exit_cleanly(first, kit)


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
