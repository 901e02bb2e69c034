"""Start-up of pellomar: command line, debug switch, configuration, log file."""

import os
import re
import shutil
import subprocess
import unittest

import certs
import harness as h
from harness import E2ETestCase


def idle_server_cmd():
    """A command line for a smart-card server that just stays alive."""
    if h.WINDOWS:
        server = h.require(os.path.join(h.TESTKIT, "vscard-server.exe"), "vscard-server")
        return '"%s" --no-listen' % h.win_path(server)
    return "/bin/sleep 600"


def missing_library():
    return h.host_path("/nonexistent/pm-e2e/libnothing" + (".dll" if h.WINDOWS else ".so"))


def usage_tail(stderr):
    """The usage text at the very end of stderr, with the argv0 it names."""
    m = re.search(r"Usage:(.*) -d\Z", stderr, re.S)
    return m.group(1) if m else None


def argv0_logged(stderr):
    m = re.search(r"^0: '(.*)'$", stderr, re.M)
    return m.group(1) if m else None


class CommandLine(E2ETestCase):
    def test_help_logs_arguments_then_prints_usage_without_line_end(self):
        inst = self.make_install()
        rc, out, err = h.run_to_exit(inst, args=["-h", "extra"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"")
        raw = err.encode("latin-1")
        argv0 = argv0_logged(err)
        self.assertIsNotNone(argv0, err)
        self.assertTrue(raw.endswith(("Usage:%s -d" % argv0).encode("latin-1")), repr(raw[-300:]))
        # The arguments were logged before the usage text.
        self.assertIn("STARTUP: arguments:", err)
        self.assertLess(err.index("1: '-h'"), err.index("Usage:"))
        self.assertIn("2: 'extra'", err)

    def test_unknown_options_print_usage_and_exit_1(self):
        inst = self.make_install()
        for opt in ["-x", "--", "-", "-q", "-Debug"]:
            with self.subTest(option=opt):
                rc, out, err = h.run_to_exit(inst, args=[opt])
                self.assertEqual(rc, 1, err)
                self.assertEqual(out, b"")
                self.assertEqual(usage_tail(err), argv0_logged(err), err[-500:])

    def test_help_variants_exit_0(self):
        inst = self.make_install()
        for args in (["-help"], ["-d", "-h"], ["-hx", "-x"]):
            with self.subTest(args=args):
                rc, _, err = h.run_to_exit(inst, args=args)
                self.assertEqual(rc, 0, err)
                self.assertIsNotNone(usage_tail(err), err[-500:])

    def test_options_after_first_plain_argument_are_ignored(self):
        # Parsing stops at "run": -x after it gives no usage error. Start-up
        # goes on and stops at the missing configuration.
        inst = self.make_install()
        rc, _, err = h.run_to_exit(inst, args=["run", "-x"])
        self.assertEqual(rc, 1)
        self.assertIsNone(usage_tail(err), err)
        self.assertIn("ALT SCARD path not set in conf file!", err)


class Configuration(E2ETestCase):
    def test_missing_configuration_file(self):
        inst = self.make_install()
        rc, out, err = h.run_to_exit(inst)
        self.assertEqual(rc, 1, err)
        self.assertEqual(out, b"")
        self.assertIn("ALT SCARD path not set in conf file!", err)
        self.assertNotIn("opening ALT SCARD SERVER", err)
        self.assertEqual(h.tagged_pids(inst.tag), [])

    def test_missing_server_command(self):
        inst = self.make_install({"altscard": missing_library()})
        rc, _, err = h.run_to_exit(inst)
        self.assertNotIn("ALT SCARD path not set", err)
        self.assertNotIn("opening ALT SCARD SERVER", err)
        if h.WINDOWS:
            self.assertEqual(rc, 1, err)
            self.assertIn("ALT SCARD SERVER CMD not set in conf file!", err)
        else:
            # The system's pcscd would serve PC/SC: start-up goes on to the library.
            self.assertEqual(rc, 0, err)
            self.assertIn("ALT SCARD SERVER CMD not set in conf file: no smart-card server is started", err)
            self.assertIn("Error loading ALT SCARD: %s!" % missing_library(), err)

    @unittest.skipIf(h.WINDOWS, "Windows reads the one file beside the program")
    def test_linux_finds_the_users_configuration_and_the_key_file_beside_it(self):
        inst = self.make_install(logkeys=False)
        folder = os.path.join(inst.dir, "config", "pellomar")
        os.makedirs(folder)
        conf = os.path.join(folder, "pellomar.conf")
        with open(conf, "w") as f:
            f.write("altscard=%s\n" % missing_library())
        keys = os.path.join(folder, "pellomar.logkeys")
        with open(keys, "w") as f:
            f.write(h.random_logkeys() + "\n")
        os.chmod(keys, 0o600)
        rc, _, err = h.run_to_exit(inst)
        self.assertEqual(rc, 0, err)
        self.assertIn("read_config: configuration file '%s' read" % conf, err)
        self.assertIn("Error loading ALT SCARD: %s!" % missing_library(), err)
        self.assertNotIn("file logging is off", err)
        text = h.decrypt_log(keys, inst.log_files()[0])
        self.assertIn("read_config: reading configuration file: '\"%s\"'" % inst.conf_path, text)
        self.assertIn("read_config: reading configuration file: '\"%s\"'" % conf, text)
        self.assertIn("read_config: configuration file '%s' read" % conf, h.log_messages(text))

    @unittest.skipIf(h.WINDOWS, "Windows reads the one file beside the program")
    def test_linux_names_every_place_it_looked_at(self):
        if os.path.exists("/etc/pellomar/pellomar.conf"):
            self.skipTest("this machine has /etc/pellomar/pellomar.conf")
        inst = self.make_install()
        rc, _, err = h.run_to_exit(inst)
        self.assertEqual(rc, 1, err)
        user = os.path.join(inst.dir, "config", "pellomar", "pellomar.conf")
        self.assertIn("read_config: no configuration file found; looked at '%s' (No such file or directory), "
                      "'%s' (No such file or directory), '/etc/pellomar/pellomar.conf' (No such file or directory)"
                      % (inst.conf_path, user), err)

    def test_empty_values_and_misspelt_keys_do_not_count(self):
        inst = self.make_install(
            " altscard=%s\nALTSCARD=x\naltscard =x\n#altscard=x\naltscard=\naltscardservercmd=%s\n"
            % (missing_library(), idle_server_cmd()))
        rc, _, err = h.run_to_exit(inst)
        self.assertEqual(rc, 1, err)
        self.assertIn("ALT SCARD path not set in conf file!", err)

    def test_server_that_cannot_start(self):
        inst = self.make_install({"altscard": missing_library(),
                                  "altscardservercmd": h.host_path("/nonexistent/pm-e2e/server") + h.EXE})
        rc, _, err = h.run_to_exit(inst)
        self.assertEqual(rc, 1, err)
        self.assertIn("ERROR: opening ALT SCARD SERVER: ", err)
        # Beside it, the system's own reason.
        if h.WINDOWS:
            self.assertRegex(err, r"launch_server: error 0x0000000[23]: \w")  # file or path not found
        else:
            self.assertIn("launch_server: errno 2: No such file or directory", err)


@unittest.skipUnless(h.WINDOWS, "Windows only: a Linux server command is split into words, never guessed at")
class ServerProgramPath(E2ETestCase):
    """The program of a server command is its quoted first word, or the text
    up to the first blank: never a shorter path that happens to exist."""

    def setUp(self):
        self.drive_c = os.path.join(h.wine_env()["WINEPREFIX"], "drive_c")
        self.server = h.require(os.path.join(h.TESTKIT, "vscard-server.exe"), "vscard-server")

    def plant(self, windows_path, source):
        path = os.path.join(self.drive_c, *windows_path[3:].split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy2(source, path)
        self.addCleanup(os.remove, path)
        return path

    def test_an_unquoted_path_with_a_blank_runs_nothing(self):
        # CreateProcess, left to find the program, would run C:\Program.exe.
        self.plant("C:\\Program.exe", self.server)
        self.plant("C:\\Program Files\\pm-e2e\\scserver.exe", self.server)
        for command, runs in (("C:\\Program Files\\pm-e2e\\scserver.exe --no-listen", False),
                              ('"C:\\Program Files\\pm-e2e\\scserver.exe" --no-listen', True)):
            with self.subTest(command=command):
                inst = self.make_install({"altscard": missing_library(), "altscardservercmd": command})
                rc, _, err = h.run_to_exit(inst, timeout=30)
                if runs:
                    self.assertEqual(rc, 0, err)
                    self.assertIn("ALT SCARD SERVER: %s; PID=" % command, err)
                    self.assertNotIn("launch_server: no program file", err)
                else:
                    self.assertEqual(rc, 1, err)
                    self.assertIn("launch_server: no program file 'C:\\Program': a program path that holds a blank "
                                  "must be quoted", err)
                    self.assertIn("ERROR: opening ALT SCARD SERVER: %s" % command, err)
                    self.assertNotIn("; PID=", err)
                self.assertTrue(h.wait_dead(h.tagged_pids(inst.tag), 5), h.tagged_pids(inst.tag))

    def test_the_shipped_example_configuration_starts_its_server(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake", "install",
                               "pellomar.exe.conf")
        self.plant("C:\\Program Files\\Example\\scserver.exe", self.server)
        self.plant("C:\\Program Files\\Example\\pcsc.dll", os.path.join(h.TESTKIT, "vscard.dll"))
        inst = self.make_install()
        kit = inst.use_kit()
        with open(example, "rb") as f:
            inst.write_conf(f.read())
        p = self.start(inst)
        p.expect("2", timeout=10)
        self.assertIn('ALT SCARD SERVER: "C:\\Program Files\\Example\\scserver.exe"; PID=', p.stderr_text())
        self.exit_cleanly(p)




def banner_path(path):
    """A path as the log banner shows it, in the text that log_text gives:
    on Windows the ANSI code page (1252 in the prefix) with \\uXXXX for
    each character it lacks; on Linux the path's UTF-8 bytes."""
    if not h.WINDOWS:
        return path.encode("utf-8").decode("latin-1")
    shown = ""
    for c in h.win_path(path):
        try:
            shown += c.encode("cp1252").decode("latin-1")
        except UnicodeEncodeError:
            shown += "\\u%04X" % ord(c)
    return shown


def file_line_text(text):
    """A text as a line of read_config's holds it: its UTF-8 bytes, each from
    0x80 up written as \\xNN."""
    return "".join(chr(b) if b < 0x80 else "\\x%02x" % b for b in text.encode("utf-8"))


# A program folder whose program path has more than 260 characters.
LONG_FOLDER = os.path.join("d" * 120, "e" * 120, "f" * 40)


def kit_library_file():
    return os.path.join(h.TESTKIT, "vscard.dll" if h.WINDOWS else "libvscard.so")


class ProgramFolder(E2ETestCase):
    """Any program folder: found, opened and loaded from through the wide API
    on Windows, whatever the ANSI code page holds and without short (8.3)
    names; a path of bytes on Linux."""

    def test_folder_outside_the_ansi_code_page_and_a_path_of_more_than_260_characters(self):
        cases = [
            ("CJK name", "pm-\u5de5\u5177"),
            ("more than 260 characters", LONG_FOLDER),
        ]
        for name, folder in cases:
            with self.subTest(name):
                inst = self.make_install(folder=folder)
                kit = inst.use_kit()
                # A library path relative to the program's folder.
                library = os.path.join(os.path.dirname(inst.program), os.path.basename(kit_library_file()))
                shutil.copy2(kit_library_file(), library)
                inst.write_conf({"altscard": os.path.basename(library), "altscardservercmd": kit.server_command()})
                p = self.start(inst)
                p.expect("2", timeout=10)
                self.exit_cleanly(p, kit)
                # The key file beside the program, named to pellomar-logread.
                text = inst.log_text()
                self.assertIn("Module: '%s'" % banner_path(inst.program)[:259], text)
                self.assertIn("ALTSCARD PATH full path='\"%s\"'" % file_line_text(h.host_path(library)), text)

    def test_configuration_in_utf8_with_its_byte_order_mark_or_in_the_ansi_code_page(self):
        # The prefix's ANSI code page is 1252 (Linux's is UTF-8): U+00FC is
        # in it, the CJK characters are not.
        cases = [
            ("UTF-8 with the byte-order mark", "pm-\u5e93", b"\xef\xbb\xbf", "utf-8"),
            ("no mark: the ANSI code page", "pm-M\u00fcller", b"", "cp1252" if h.WINDOWS else "utf-8"),
        ]
        for name, folder, mark, encoding in cases:
            with self.subTest(name):
                inst = self.make_install()
                kit = inst.use_kit()
                library = os.path.join(inst.dir, folder, os.path.basename(kit_library_file()))
                os.makedirs(os.path.dirname(library))
                shutil.copy2(kit_library_file(), library)
                # The line of the mark matches no key.
                conf = "# pellomar\naltscard=%s\naltscardservercmd=%s\n" % (h.host_path(library), kit.server_command())
                inst.write_conf(mark + conf.encode(encoding))
                p = self.start(inst)
                p.expect("2", timeout=10)
                self.exit_cleanly(p, kit)

    def test_pellomar_certs_imports_a_file_in_a_folder_outside_the_ansi_code_page(self):
        inst = self.make_install()
        store = certs.Store(inst)
        self.addCleanup(store.clear)
        der = certs.make_cert("pm-e2e wide arguments")
        path = os.path.join(inst.dir, "pm-\u8bc1\u4e66", "x.der")
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(der)
        # The provider name reaches the store in the ANSI code page.
        store.run("import", h.host_path(path), "--provider", "Pr\u00fcf CSP")
        listed = store.run("list").stdout
        self.assertIn(("%s\t1\tPr\u00fcf CSP\t" % certs.thumbprint(der)).encode("cp1252" if h.WINDOWS else "utf-8"),
                      listed)

    @unittest.skipUnless(h.WINDOWS, "Windows only: Linux names every place it looked at")
    def test_a_configuration_path_too_long_for_windows_that_does_not_open_is_named(self):
        # Wine opens every long path: a missing file stands for one that
        # Windows refuses for its length.
        for name, folder, named in [("long", LONG_FOLDER, True), ("short", "", False)]:
            with self.subTest(name):
                inst = self.make_install(folder=folder)
                rc, _, err = h.run_to_exit(inst)
                self.assertEqual(rc, 1, err)
                self.assertIn("ALT SCARD path not set in conf file!", err)
                line = ("read_config: the configuration file '%s.conf' does not open: its path has more than 259 "
                        "characters, which Windows opens only where long paths are enabled (LongPathsEnabled)"
                        % h.win_path(inst.program))
                self.assertEqual(line in err, named, err)

    @unittest.skipUnless(h.WINDOWS, "Windows only")
    def test_no_program_asks_for_short_names(self):
        # Wine makes short names on every drive, so a run cannot show a
        # volume without them; the programs never ask for one.
        for program in (h.PROGRAM, h.LOGREAD, h.build_file("tools", "certs", "pellomar-certs.exe")):
            imports = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", program], stdout=subprocess.PIPE,
                                     check=True).stdout
            self.assertIn(b"DLL Name:", imports, program)  # the import table was read
            self.assertNotIn(b"GetShortPathName", imports, program)


class DebugMode(E2ETestCase):
    """Debug mode shows the level-5 lines of the library binding on stderr.

    The configured library does not exist, so start-up binds nothing and ends
    through the shutdown path, which also ends the started server."""

    def run_case(self, args=(), debug=None):
        inst = self.make_install({"altscard": missing_library(), "altscardservercmd": idle_server_cmd()})
        rc, out, err = h.run_to_exit(inst, args=args, debug=debug, timeout=30)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, b"")
        self.assertIn("Error loading ALT SCARD: %s!" % missing_library(), err)
        self.assertIn("** EXIT ** pellomar: Interrupted by signal: 15", err)
        if h.WINDOWS:
            # pellomar is in its own job: closing the job ends it too.
            self.assertTrue(err.endswith("** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0\n"), err[-300:])
        else:
            self.assertIn("SIGTERM normal exit(0) mode...", err)
        pids = [int(p) for p in re.findall(r"ALT SCARD SERVER: .*; PID=(\d+)", err)]
        self.assertEqual(len(pids), 1, err)
        # No process of this test outlives it: the server was ended.
        self.assertTrue(h.wait_dead(h.tagged_pids(inst.tag), 5), h.tagged_pids(inst.tag))
        return inst, err

    def test_switches(self):
        cases = [
            (["-d"], None, True),
            (["-debug"], None, True),
            (["-dx"], None, True),
            (["run", "-d"], None, False),
            ([], None, False),
            ([], "0", True),
            ([], "", True),
        ]
        for args, env, debug in cases:
            with self.subTest(args=args, PELLOMAR_DEBUG=env):
                inst, err = self.run_case(args, env)
                line = "loadAltScard(): szAltScard=%s" % missing_library()
                if debug:
                    self.assertIn(line, err)
                    self.assertIn("loadAltScard(): loading ", err)
                else:
                    self.assertNotIn("loadAltScard()", err)
                # The file receives level 5 whatever the console shows.
                self.assertIn(line, h.log_messages(inst.log_text()))
                # Beside the failed load, the loader's own reason.
                reason = "error 0x0000007E: " if h.WINDOWS else "cannot open shared object file"
                self.assertRegex(err, r"load_library: '%s': .*%s" % (re.escape(missing_library()), reason))


class LogFile(E2ETestCase):
    def test_new_log_file_holds_banner_and_config_lines(self):
        values = {
            "vreaderpath": "%PM_E2E_DIR%/vreader",
            "altscard": "%PM_E2E_DIR%/alt.lib",
            "altscardservercmd": "%PM_E2E_DIR%/server -x",
            "tclib": "lib/tc.lib",
            "tcservercmd": "tcserver --port 1",
            "exitonsleep": " true",
            "cspname": "Virtual CSP \t ignored",
        }
        inst = self.make_install(values)
        env_dir = h.host_path(inst.dir)
        # -x ends start-up right after the configuration and the arguments.
        rc, _, err = h.run_to_exit(inst, args=["-x"], env={"PM_E2E_DIR": env_dir})
        self.assertEqual(rc, 1, err)
        files = inst.log_files()
        self.assertEqual(len(files), 1, files)
        name = os.path.basename(files[0])
        self.assertRegex(name, r"^pellomar%s\.\d\d_\d\d-\d\d_\d\d_\d\d\.pid[0-9A-F]{8}\.log\.bin$"
                         % re.escape(h.EXE))
        with open(files[0], "rb") as f:
            self.assertEqual(f.read(8), b"Salted__")
        text = inst.log_text()
        self.assertTrue(text.startswith("Log file initialized...Process: '"), text[:200])
        self.assertIn("\nVersion: ", text)
        self.assertIn("\nCurrent Folder: '", text)
        self.assertRegex(text, r"\nDate: \d\d-\d\d \d\d\.\d\d\.\d\d\n")
        self.assertNotIn("console log enabled", text)

        sep = "\\" if h.WINDOWS else "/"
        folder = env_dir + sep
        expanded = lambda v: v.replace("%PM_E2E_DIR%", env_dir)
        conf = h.host_path(inst.conf_path)
        expect = [
            "read_config: reading configuration file: '\"%s\"'" % conf,
            "read_config: VREADER PATH before expand='\"%s\"'" % values["vreaderpath"],
            "read_config: VREADER PATH after expand='\"%s\"'" % expanded(values["vreaderpath"]),
            "read_config: ALTSCARD PATH before expand='\"%s\"'" % values["altscard"],
            "read_config: ALTSCARD PATH after expand='\"%s\"'" % expanded(values["altscard"]),
            "read_config: ALTSCARD SERVER CMD='\"%s\"'" % values["altscardservercmd"],
            "read_config: TC LIB PATH before expand='\"lib/tc.lib\"'",
            "read_config: TC LIB PATH after expand='\"lib/tc.lib\"'",
            "read_config: TC LIB PATH full path='\"%slib/tc.lib\"'" % folder,
            "read_config: TC SERVER CMD='\"tcserver --port 1\"'",
            "read_config: exitonsleep value: '\"true\"'",
            "read_config: read exitonsleep=1",
            "read_config: CSP_NAME='\"Virtual CSP \"'",
        ]
        lines = text.split("\n")
        bodies = [re.sub(r"^\*\[\d{4,},\d{8,}\] ", "", l) for l in lines]
        for e in expect:
            self.assertIn(e, bodies)
        self.assertIn("read_config: log line: '\"cspname=Virtual CSP \\x09 ignored\\x0a\"'", bodies)
        if not h.WINDOWS:
            # A path that begins with '/' is stored as expanded.
            self.assertIn("read_config: ALTSCARD PATH full path='\"%s\"'" % expanded(values["altscard"]), bodies)
        # One quoted line per log_printf message.
        msgs = h.log_messages(text)
        self.assertIn("STARTUP: arguments:", msgs)
        self.assertIn("1: '-x'", msgs)
        for l in lines[lines.index(next(l for l in lines if "STARTUP: arguments:" in l)):]:
            if l:
                self.assertRegex(l, r'^\*\[\d{4,},\d{8,}\] ".*"$')

    def test_without_key_file_there_is_no_log_file(self):
        inst = self.make_install(logkeys=False)
        rc, _, err = h.run_to_exit(inst, args=["-x"])
        self.assertEqual(rc, 1, err)
        self.assertEqual(inst.log_files(), [])
        self.assertRegex(err, r"(?m)^log_file_init: file logging is off: key file '.*pellomar%s\.logkeys' "
                         % re.escape(h.EXE))
        # Console logging goes on.
        self.assertIn("STARTUP: arguments:", err)

    def test_without_sc_log_folder_console_still_works(self):
        inst = self.make_install(sc_log=False)
        rc, _, err = h.run_to_exit(inst)
        self.assertEqual(rc, 1)
        self.assertIn("ALT SCARD path not set in conf file!", err)
        self.assertFalse(os.path.exists(inst.sc_log))


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
