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
from e2e_realstack import free_id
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


def as_root_on_linux(test):
    if h.WINDOWS:
        test.skipTest("Linux only: owners and modes")
    if os.geteuid() != 0:
        test.skipTest("files of another user need root")
    if shutil.which("unshare") is None or shutil.which("nsenter") is None:
        test.skipTest("no unshare or nsenter")


class OthersOnTheWay(E2ETestCase):
    """Only the user and root may decide what pellomar reads and runs: a link
    of another user on the way, a folder above the log folder that others
    may write and a server program of another user are refused, each with
    its line and the command that fixes it. "Another user" is an id that no
    account holds."""

    def setUp(self):
        as_root_on_linux(self)
        self.other = free_id()

    def test_a_link_of_another_user_that_is_re_pointed_when_the_file_opens_is_never_read(self):
        inst = self.make_install()
        home = os.path.join(inst.dir, "config")  # XDG_CONFIG_HOME
        os.mkdir(home)
        helper = h.require(h.build_file("tests", "pm-link-swapper"), "pm-link-swapper")
        swapper = subprocess.Popen(["unshare", "--mount", "--", helper, home, str(self.other)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(swapper.wait, 10)
        self.addCleanup(swapper.stdin.close)
        self.assertEqual(swapper.stdout.readline(), "mounted\n")
        namespace = "--mount=/proc/%d/ns/mnt" % swapper.pid
        link = os.path.join(home, "pellomar", "pellomar.conf")
        refusal = ("read_config: configuration file '%s' not used: the link '%s' on its way belongs to another "
                   "user (uid %d); fix: chown -h root '%s'\n" % (link, link, self.other, link))
        for start in range(20):
            swapper.stdin.write("reset\n")
            swapper.stdin.flush()
            self.assertEqual(swapper.stdout.readline(), "ready\n")
            p = self.start(inst, namespace, "--", inst.program, argv0=shutil.which("nsenter"))
            self.assertEqual(p.wait(20), 1, p.stderr_text())
            err = p.stderr_text()
            self.assertNotIn("libother", err, "start %d read the other user's file" % start)
            self.assertIn(refusal, err)
        swapper.stdin.write("opens\n")
        swapper.stdin.flush()
        self.assertEqual(swapper.stdout.readline(), "0\n", "the other user's file was opened")

    def test_a_link_of_another_user_in_a_folder_on_the_way_is_refused(self):
        inst = self.make_install()
        real = os.path.join(inst.dir, "real")
        os.makedirs(os.path.join(real, "pellomar"))
        user_conf = os.path.join(real, "pellomar", "pellomar.conf")
        with open(user_conf, "w") as f:
            f.write("altscard=%s\n" % missing_library())
        home = os.path.join(inst.dir, "config")  # XDG_CONFIG_HOME, a link to real
        os.symlink(real, home)
        os.lchown(home, self.other, self.other)
        rc, _, err = h.run_to_exit(inst, timeout=10)
        self.assertEqual(rc, 1, err)
        self.assertIn("read_config: configuration file '%s' not used: the link '%s' on its way belongs to another "
                      "user (uid %d); fix: chown -h root '%s'\n"
                      % (os.path.join(home, "pellomar", "pellomar.conf"), home, self.other, home), err)
        self.assertNotIn(missing_library(), err)

    def test_a_server_program_of_another_user_or_outside_pellomars_folder_is_not_run(self):
        for case in ("another user's", "../x"):
            with self.subTest(case):
                inst = self.make_install()
                kit = inst.use_kit()
                marker = os.path.join(inst.dir, "ran")
                if case == "../x":
                    program = os.path.join(os.path.dirname(inst.dir), "x")
                    line = ("launch_server: the program '../x' of the command leaves pellomar's folder: name it by "
                            "its full path\n")
                    command = "../x"
                else:
                    program = os.path.join(inst.dir, "server")
                    line = ("launch_server: the program file '%s' is not used: it belongs to another user (uid %d); "
                            "fix: chown root '%s'\n" % (program, self.other, program))
                    command = program
                    shutil.copy2("/bin/touch", program)
                    os.chown(program, self.other, self.other)
                inst.write_conf({"altscard": kit.library(), "altscardservercmd": command + " " + marker})
                rc, _, err = h.run_to_exit(inst, timeout=20)
                self.assertEqual(rc, 1, err)
                self.assertIn(line, err)
                self.assertIn("ERROR: opening ALT SCARD SERVER: %s %s" % (command, marker), err)
                self.assertFalse(os.path.exists(marker), "the server ran")
                self.assertFalse(os.path.exists(program) and case == "../x")

    def test_a_log_folder_below_a_folder_that_others_may_write_gets_no_file(self):
        inst = self.make_install({"altscard": missing_library()})
        os.chmod(inst.drive, 0o777)
        rc, _, err = h.run_to_exit(inst, timeout=10)
        self.assertEqual(rc, 0, err)  # the library does not load
        self.assertIn("log_file_init: file logging is off: the log folder '%s' is not used: its folder '%s' is not "
                      "safe: group or others may write it; fix: chmod go-w '%s'\n"
                      % (inst.sc_log, inst.drive, inst.drive), err)
        self.assertEqual(inst.log_files(), [])


class PrivateGroup(E2ETestCase):
    """A user whose files a umask of 002 leaves group-writable keeps its log
    where the group is its private one (named as the user, no other member),
    and not where another user belongs to the group. The user and its group
    exist only in copies of /etc/passwd and /etc/group bind-mounted in a
    private mount namespace."""

    def setUp(self):
        as_root_on_linux(self)
        if shutil.which("setpriv") is None:
            self.skipTest("no setpriv")

    def run_as_user(self, members):
        uid = free_id()
        inst = self.make_install({"altscard": missing_library()})
        self.addCleanup(shutil.rmtree, inst.drive, True)
        user = "pm-e2e-%s" % inst.tag[:8]
        accounts = folder(self, "pm-e2e-etc-")
        os.chmod(accounts, 0o755)
        for name, line in (("passwd", "%s:x:%d:%d::/nonexistent:/bin/sh\n" % (user, uid, uid)),
                           ("group", "%s:x:%d:%s\n" % (user, uid, ",".join(members)))):
            with open("/etc/" + name) as f:
                text = f.read()
            with open(os.path.join(accounts, name), "w") as f:
                f.write(text + line)
            os.chmod(os.path.join(accounts, name), 0o644)
        # As a umask of 002 makes them: the log folder and the drive above it
        # group-writable.
        for top in (inst.dir, inst.drive):
            for path, _, files in os.walk(top):
                for name in [path] + [os.path.join(path, f) for f in files]:
                    os.chown(name, uid, uid)
        for path in (inst.drive, inst.sc_log):
            os.chmod(path, 0o775)
        script = ('mount --bind "$0/passwd" /etc/passwd && mount --bind "$0/group" /etc/group && '
                  'exec setpriv --reuid "$1" --regid "$1" --clear-groups -- "$2"')
        p = self.start(inst, "--mount", "--", "/bin/sh", "-c", script, accounts, str(uid), inst.program,
                       argv0=shutil.which("unshare"))
        self.assertEqual(p.wait(20), 0, p.stderr_text())  # the library does not load
        return inst, p.stderr_text()

    def test_a_group_writable_log_folder_of_the_users_private_group_is_used(self):
        inst, err = self.run_as_user([])
        self.assertNotIn("file logging is off", err)
        self.assertEqual(len(inst.log_files()), 1, err)
        self.assertIn("Error loading ALT SCARD: %s!" % missing_library(), inst.log_text())

    def test_a_group_with_another_member_may_not_write_the_log_folder(self):
        inst, err = self.run_as_user(["root"])
        self.assertIn("log_file_init: file logging is off: the log folder '%s' is not used: its folder '%s' is not "
                      "safe: group or others may write it; fix: chmod go-w '%s'\n"
                      % (inst.sc_log, inst.drive, inst.drive), err)
        self.assertEqual(inst.log_files(), [])


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
