"""What pellomar runs, loads and writes into is decided by its user alone:
a configuration that others could change or that never ends is not used,
a server program is never taken from the current folder, and a library's
companion libraries come from its own folder or PATH, never from the
current folder."""

import os
import shutil
import subprocess
import tempfile
import unittest

import certs
import harness as h
from harness import E2ETestCase


def missing_library():
    return h.host_path("/nonexistent/pm-e2e/libnothing" + (".dll" if h.WINDOWS else ".so"))


def folder(test, prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path


@unittest.skipIf(h.WINDOWS, "Linux only: Windows reads the one file beside the program")
class ConfigurationOthersCannotSteer(E2ETestCase):
    def test_a_file_others_may_write_and_a_fifo_are_passed_over_for_the_users(self):
        for make in ("others may write it", "a FIFO"):
            with self.subTest(make):
                inst = self.make_install()
                if make == "a FIFO":
                    os.mkfifo(inst.conf_path)
                    why = "it is not a regular file"
                else:
                    inst.write_conf({"altscard": missing_library(), "altscardservercmd": "/bin/sleep 600"})
                    os.chmod(inst.conf_path, 0o666)
                    why = "group or others may write it; fix: chmod go-w '%s'" % inst.conf_path
                user_conf = os.path.join(inst.dir, "config", "pellomar", "pellomar.conf")
                os.makedirs(os.path.dirname(user_conf))
                with open(user_conf, "w") as f:
                    f.write("altscard=%s\n" % missing_library())
                # The FIFO never holds start-up: the run ends at once, as
                # the user's library does not load.
                rc, _, err = h.run_to_exit(inst, timeout=10)
                self.assertEqual(rc, 0, err)
                self.assertIn("read_config: configuration file '%s' not used: %s\n" % (inst.conf_path, why), err)
                self.assertIn("read_config: configuration file '%s' read\n" % user_conf, err)
                self.assertIn("ALT SCARD SERVER CMD not set in conf file: no smart-card server is started", err)


@unittest.skipUnless(h.WINDOWS, "Windows only: a Linux bare name takes the PATH search, as exec does")
class ServerProgramFolder(E2ETestCase):
    """A server program that is not a full path is looked for in pellomar's
    folder, never in the current folder."""

    def test_a_bare_name_runs_from_the_program_folder_never_from_the_current_one(self):
        server = h.require(os.path.join(h.TESTKIT, "vscard-server.exe"), "vscard-server")
        for where in ("current folder", "program folder"):
            with self.subTest(where):
                inst = self.make_install()
                kit = inst.use_kit()
                current = folder(self, "pm-e2e-cwd-")
                shutil.copy2(server, os.path.join(current if where == "current folder" else inst.dir,
                                                  "scserver.exe"))
                command = h.kitctl._command_line(["scserver.exe"] + kit.server_argv()[1:])
                inst.write_conf({"altscard": kit.library(), "altscardservercmd": command})
                if where == "current folder":
                    rc, _, err = h.run_to_exit(inst, timeout=30, cwd=current)
                    self.assertEqual(rc, 1, err)
                    self.assertIn("launch_server: no program file '%s' (the program 'scserver.exe' of the "
                                  "command, in pellomar's folder): a program path that holds a blank must be "
                                  "quoted\n" % h.win_path(os.path.join(inst.dir, "scserver.exe")), err)
                    self.assertEqual(kit.pids(), [], "a server ran")
                else:
                    p = self.start(inst, cwd=current)
                    p.expect("2", timeout=10)
                    self.assertIn("ALT SCARD SERVER: %s; PID=" % command, p.stderr_text())
                    self.exit_cleanly(p, kit)


@unittest.skipUnless(h.WINDOWS, "Windows only: the access list of the program's folder")
class ConfigurationFolderOpenToAll(E2ETestCase):
    def test_a_folder_that_everyone_may_write_is_warned_of(self):
        # Wine gives a folder's access list from its mode: 0777 lets Everyone write.
        for mode, warned in ((0o755, False), (0o777, True)):
            with self.subTest(mode=oct(mode)):
                inst = self.make_install({"altscard": missing_library()})
                os.chmod(inst.dir, mode)
                rc, _, err = h.run_to_exit(inst)
                self.assertEqual(rc, 1, err)
                line = ("read_config: the folder of the configuration file '%s' lets Everyone change files in it"
                        % h.win_path(inst.conf_path))
                if warned:
                    self.assertIn(line, err)
                else:
                    self.assertNotIn("read_config: the folder of the configuration file", err)


@unittest.skipUnless(h.WINDOWS, "Windows only: the loader's search order")
class CompanionLibraries(E2ETestCase):
    """The kit's client library and CSP with a companion library beside them
    or on PATH load, as pellomar's altscard and through CryptoAPI; a planted
    companion in the current folder, which makes both fail, is never taken."""

    COMPANION = "kit_sibling_dep.dll"

    def place(self, library, where):
        """library in a folder of its own, its companion beside it or on
        PATH (WINEPATH), or both in the system folder; a planted companion in
        the current folder. Gives the library's path, the environment and the
        current folder."""
        own = folder(self, "pm-e2e-lib-")
        if where == "system folder":
            own = os.path.join(h.wine_env()["WINEPREFIX"], "drive_c", "windows", "system32")
            for name in (library, self.COMPANION):
                self.addCleanup(os.remove, os.path.join(own, name))
        shutil.copy2(os.path.join(h.TESTKIT, library), own)
        on_path = folder(self, "pm-e2e-path-")
        shutil.copy2(os.path.join(h.TESTKIT, self.COMPANION), on_path if where == "on PATH" else own)
        current = folder(self, "pm-e2e-cwd-")
        shutil.copy2(os.path.join(h.TESTKIT, "planted", self.COMPANION), current)
        return os.path.join(own, library), {"WINEPATH": h.win_path(on_path)}, current

    def test_the_pcsc_library_finds_its_companion_beside_it_or_on_path(self):
        for where in ("beside", "on PATH"):
            with self.subTest(where):
                inst = self.make_install()
                kit = inst.use_kit()
                library, env, current = self.place("vscard_companion.dll", where)
                inst.write_conf({"altscard": h.win_path(library), "altscardservercmd": kit.server_command()})
                p = self.start(inst, env=env, cwd=current)
                try:
                    p.expect("2", timeout=10)
                    self.exit_cleanly(p, kit)
                finally:
                    p.kill()

    # CryptoAPI loads a CSP by its path with the standard search order, which
    # does not look in the CSP's own folder: a CSP's companion lies on PATH,
    # or beside it in the system folder, where CSPs are installed.
    def test_the_csp_finds_its_companion_in_the_system_folder_or_on_path(self):
        cert = certs.make_cert("companion", "ee")
        name = "Pellomar Kit CSP Companion"
        for where in ("system folder", "on PATH"):
            with self.subTest(where):
                inst = self.make_install()
                kit = inst.use_kit(conf={"cspname": name})
                kit.set_token([("alice", cert, None)])
                library, env, current = self.place("vcsp_companion.dll", where)
                key = "HKLM\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\" + name
                for value, kind, data in (("Image Path", "REG_SZ", h.win_path(library)), ("Type", "REG_DWORD", "1")):
                    subprocess.run(["wine", "reg", "add", key, "/v", value, "/t", kind, "/d", data, "/f"],
                                   env=h.wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=60, check=True)
                store = certs.Store(inst)
                store.clear()
                self.addCleanup(store.clear)
                p = self.start(inst, env=env, cwd=current)
                try:
                    p.expect("2", timeout=10)
                    p.send("1\n")
                    p.expect("3", "4", timeout=15)
                    self.assertEqual([e.container for e in store.list(provider=name)],
                                     ["\\\\.\\VSCard Reader 0\\alice"], p.stderr_text()[-3000:])
                    self.exit_cleanly(p, kit)
                finally:
                    p.kill()


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
