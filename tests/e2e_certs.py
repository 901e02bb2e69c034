"""Certificate propagation on the virtual smart-card kit: while pellomar holds
the card, the token's certificates are in the user's personal store, linked
to their containers; every way out takes them away again, and certificates
of others stay."""

import os
import re
import shutil
import random
import signal
import subprocess
import time
import unittest

import certs
import harness as h
from harness import E2ETestCase

READER = "VSCard Reader 0"
PREFIX = "\\\\.\\%s\\" % READER


def setUpModule():
    global C
    C = {name: certs.make_cert(name, kind) for name, kind in [
        ("alice-x", "ee"), ("alice-s", "ee"), ("bob", "ee"), ("root", "ca-pathlen"), ("ca2", "ca"),
        ("carol", "notca"), ("dave", "ee"), ("leftover", "ee"), ("other", "ee"), ("nolink", "ee"),
        ("noprov", "ee")]}


# The token: what each container holds, and what the store gets from it.
def token():
    return [
        ("alice", C["alice-x"], C["alice-s"]),       # both keys: the exchange key's certificate
        ("bob", None, C["bob"]),                     # signature key only
        ("root", C["root"], None),                   # CA with a path length: skipped
        ("ca2", C["ca2"], None),                     # CA without one: skipped
        ("carol", C["carol"], None),                 # CA flag clear: imported
        ("junk", b"not a certificate", None),        # logged and skipped
        ("nocert", "nocert", C["bob"]),              # exchange key without certificate: skipped
        ("dave", C["dave"], None),                   # the next one is still imported
    ]


IMPORTED = {"alice-x": ("1", "alice"), "bob": ("2", "bob"), "carol": ("1", "carol"), "dave": ("1", "dave")}


class CertTestCase(E2ETestCase):
    def kit_install(self, cspname=None):
        inst = self.make_install()
        kit = inst.use_kit(conf={"cspname": certs.kit_csp_name() if cspname is None else cspname})
        kit.set_token(token())
        store = certs.Store(inst)
        store.clear()
        self.addCleanup(store.clear)
        return inst, kit, store

    def put_foreign(self, store):
        """Certificates that are not ours: another provider, no link, a link without provider."""
        store.put(C["other"], provider="Other CSP", container="x")
        store.put(C["nolink"])
        store.put(C["noprov"], container="y")
        return {certs.thumbprint(C[n]) for n in ("other", "nolink", "noprov")}

    def connected(self):
        """A pellomar holding the card, the token's certificates and some of
        others in the store."""
        inst, kit, store = self.kit_install()
        foreign = self.put_foreign(store)
        p = self.start(inst)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=10)
        self.assertImported(store)
        return inst, kit, store, foreign, p

    def assertImported(self, store):
        entries = store.by_thumbprint()
        linked = {t: e for t, e in entries.items() if e.provider == certs.kit_csp_name()}
        expected = {certs.thumbprint(C[n]): spec for n, spec in IMPORTED.items()}
        self.assertEqual(set(linked), set(expected), entries)
        for t, (key_spec, container) in expected.items():
            self.assertEqual((linked[t].key_spec, linked[t].container), (key_spec, PREFIX + container))
        return entries

    def assertOnlyForeign(self, store, foreign):
        entries = store.by_thumbprint()
        self.assertEqual(store.list(provider=certs.kit_csp_name()), [])
        self.assertEqual(set(entries), foreign)


class Propagation(CertTestCase):
    def test_connect_imports_disconnect_removes_and_others_stay(self):
        inst, kit, store = self.kit_install()
        foreign = self.put_foreign(store)
        store.put(C["leftover"], provider=certs.kit_csp_name(), container=PREFIX + "old")
        if not h.WINDOWS:
            # The same certificate without a link: the import replaces it (a
            # replacing add does not reach Wine's registry store).
            store.put(C["dave"])

        p = self.start(inst)
        p.expect("2", timeout=10)
        self.assertNotIn(certs.thumbprint(C["leftover"]), store.by_thumbprint(), "left over from an earlier run")

        p.send("1\n")
        p.expect("3", "4", timeout=10)
        entries = self.assertImported(store)  # already there when "4" is read
        self.assertEqual(len(entries), len(IMPORTED) + len(foreign))
        self.assertIn("dave", entries[certs.thumbprint(C["dave"])].subject)

        text = p.stderr_text()
        for line in ("change_vreader(): using CSP='%s' and reader='%s'" % (certs.kit_csp_name(), READER),
                     "change_vreader(): importing certificate with ContainerName='alice' and dwKeySpec=1",
                     "change_vreader(): importing certificate with ContainerName='bob' and dwKeySpec=2",
                     "ImportCert_cb: IS A CA CERTIFICATE: path len = 2",
                     "ImportCert_cb: IS A CA CERTIFICATE: path len = -1",
                     "ImportCert_cb(): CertCreateCertificateContext() error 0x",
                     "KP_CERTIFICATE, NULL): dwLe=0x8010002C"):
            self.assertIn(line, text)
        self.assertLess(text.rindex("ContainerName='dave'"), text.index("STATE_DEVICE_CONNECTING: !! STATE_DEVICE_CONNECTED"))

        p.send("2\n")
        p.expect("2", timeout=5)
        self.assertOnlyForeign(store, foreign)
        self.exit_cleanly(p, kit)
        self.assertOnlyForeign(store, foreign)

    def test_a_copy_the_user_linked_to_another_provider_stays_as_it_is(self):
        inst, kit, store = self.kit_install()
        provider = "Microsoft Enhanced Cryptographic Provider v1.0"
        store.put(C["bob"], provider=provider, container="software-copy", key_spec=2)
        bob = certs.thumbprint(C["bob"])

        def users_copy():
            e = store.by_thumbprint().get(bob)
            return e and (e.key_spec, e.provider, e.container, e.subject)

        before = users_copy()
        self.assertEqual(before[:3], ("2", provider, "software-copy"))
        p = self.start(inst)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=10)
        self.assertEqual(users_copy(), before)
        self.assertEqual({e.thumbprint for e in store.list(provider=certs.kit_csp_name())},
                         {certs.thumbprint(C[n]) for n in IMPORTED if n != "bob"})
        text = p.stderr_text()
        self.assertIn("ImportCert_cb: the store holds certificate %s linked to provider '%s'; it is left as it is"
                      % (bob, provider), text)
        self.assertEqual(text.count("it is left as it is"), 1)

        p.send("2\n")
        p.expect("2", timeout=5)
        self.assertEqual(users_copy(), before)
        self.exit_cleanly(p, kit)
        self.assertEqual([e.thumbprint for e in store.list()], [bob])
        self.assertEqual(users_copy(), before)

    def test_every_way_out_removes_them(self):
        for way in ("exit command", "interrupt", "card pulled"):
            with self.subTest(way):
                inst, kit, store, foreign, p = self.connected()
                if way == "exit command":
                    self.exit_cleanly(p, kit)
                elif way == "interrupt":
                    p.interrupt()
                    self.assertEqual(p.wait(15), 0)
                else:
                    kit.remove_card()
                    p.expect("1", timeout=20)
                self.assertOnlyForeign(store, foreign)
                if way == "card pulled":
                    self.exit_cleanly(p, kit)

    def test_clean_after_a_kill_takes_out_that_runs_certificates_alone(self):
        """pellomar-certs clean leaves a running pellomar's store alone; after
        a SIGKILL it removes what that run added, and a certificate of the
        same provider that the run did not add stays."""
        inst, kit, store, foreign, p = self.connected()
        self.assertIn(b"a running pellomar owns the store; nothing is cleaned", store.run("clean").stdout)
        self.assertImported(store)
        store.put(C["leftover"], provider=certs.kit_csp_name(), container=PREFIX + "mine")

        p.kill()
        self.assertDead(kit.pids(), what="kit server")
        imported = {certs.thumbprint(C[n]) for n in IMPORTED}
        self.assertLessEqual(imported, set(store.by_thumbprint()))  # nothing removed them
        out = store.run("clean").stdout
        self.assertEqual(out.count(b"removed "), len(IMPORTED), out)
        self.assertEqual(set(store.by_thumbprint()), foreign | {certs.thumbprint(C["leftover"])})
        self.assertEqual(store.run("clean").stdout, b"")

    def test_without_csp_name_the_store_is_left_alone(self):
        inst, kit, store = self.kit_install(cspname="")
        store.put(C["leftover"], provider=certs.kit_csp_name(), container=PREFIX + "old")
        before = store.by_thumbprint()
        p = self.start(inst)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=10)
        p.send("2\n")
        p.expect("2", timeout=5)
        self.exit_cleanly(p, kit)
        self.assertEqual(set(store.by_thumbprint()), set(before))
        self.assertIn("change_vreader(): no CSP name is set...", p.stderr_text())


class BadTokens(CertTestCase):
    def test_faulty_and_odd_containers_are_logged_and_the_rest_imported(self):
        inst, kit, store = self.kit_install()
        kit.set_token([
            ("n" * 1023, C["alice-x"], None),          # enumerated whole, too long with the reader prefix
            ("readfail", "readfail", None),
            ("huge", "huge", None),
            ("empty", b"", None),
            ("caf\u00e9", C["bob"], None),             # outside ASCII
            ("dave", C["dave"], None),
        ])
        p = self.start(inst)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=15)
        entries = store.by_thumbprint()
        self.assertEqual({e.thumbprint for e in store.list(provider=certs.kit_csp_name())},
                         {certs.thumbprint(C["bob"]), certs.thumbprint(C["dave"])}, entries)
        text = p.stderr_text()
        self.assertIn("KP_CERTIFICATE, dwCertLen=", text)
        self.assertRegex(text, r"dwCertLen=0xFFFFFFFF")
        self.assertIn("does not fit", text)
        self.exit_cleanly(p, kit)
        self.assertEqual(store.list(provider=certs.kit_csp_name()), [])

    def test_failing_enumeration_imports_nothing(self):
        inst, kit, store = self.kit_install()
        kit.set_token(token(), enum_fail=True)
        p = self.start(inst)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=10)
        self.assertEqual(store.list(), [])
        self.exit_cleanly(p, kit)


@unittest.skipUnless(h.WINDOWS, "Windows: the CSP is named to CryptoAPI's ANSI calls")
class CspNameOutsideAscii(CertTestCase):
    NAME = certs.kit_csp_name() + " \u00fc"  # in the prefix's ANSI code page, 1252

    def register_kit_csp(self, name):
        reg = os.path.join(self.make_install().dir, "csp.reg")
        with open(reg, "wb") as f:  # REGEDIT4 is in the ANSI code page
            f.write(("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Cryptography\\Defaults\\Provider\\%s]\n"
                     "\"Image Path\"=\"%s\"\n\"Type\"=dword:00000001\n"
                     % (name, h.win_path(os.path.join(h.TESTKIT, "vcsp.dll")).replace("\\", "\\\\"))).encode("cp1252"))
        r = subprocess.run(["wine", "reg", "import", h.win_path(reg)], env=h.wine_env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_name_in_either_encoding_of_the_configuration_reaches_the_csp(self):
        self.register_kit_csp(self.NAME)
        for label, mark, encoding in [("UTF-8 with the mark", b"\xef\xbb\xbf", "utf-8"), ("ANSI", b"", "cp1252")]:
            with self.subTest(label):
                inst, kit, store = self.kit_install(cspname=self.NAME)
                with open(inst.conf_path, encoding="utf-8") as f:
                    conf = f.read()
                inst.write_conf(mark + ("# pellomar\n" + conf).encode(encoding))
                p = self.start(inst)
                p.expect("2", timeout=10)
                p.send("1\n")
                p.expect("3", "4", timeout=10)
                self.assertEqual(len(store.list(provider=self.NAME)), len(IMPORTED), store.list())
                p.send("2\n")
                p.expect("2", timeout=5)
                self.assertEqual(store.list(), [])
                self.exit_cleanly(p, kit)
class Endings(CertTestCase):
    """The ends that the system or the terminal asks for take the same way
    out as Ctrl+C."""

    def assertEndedInOrder(self, inst, kit, store, foreign, p, signal_number):
        self.assertEqual(p.wait(10), 0, p.stderr_text()[-2000:])
        log = inst.log_text()
        self.assertIn("** EXIT ** pellomar: Interrupted by signal: %d;" % signal_number, log)
        self.assertIn("** EXIT ** pellomar: SIGTERM g_tc_server_pid=0: res=0", log)
        self.assertDead(kit.pids(), what="kit server")
        self.assertOnlyForeign(store, foreign)
        return log

    @unittest.skipIf(h.WINDOWS, "Linux signals; the Windows console events are in test_console_events")
    def test_hang_up_and_quit(self):
        for sig in (signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                inst, kit, store, foreign, p = self.connected()
                os.kill(p.pid, sig)
                log = self.assertEndedInOrder(inst, kit, store, foreign, p, sig)
                self.assertIn("SIGTERM normal exit(0) mode...", log)
                print("%s: the end took %s ms" % (sig.name, h.end_ms(log)))

    @unittest.skipIf(h.WINDOWS, "Linux signals")
    def test_every_ending_signal_and_any_that_follow_it_remove_them(self):
        # Each of these ended pellomar at once, or half-way through the end,
        # with the certificates left in the store.
        mixed = [signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                 signal.SIGPWR, signal.SIGALRM, signal.SIGRTMAX]
        rng = random.Random(31)
        burst = [rng.choice(mixed) for _ in range(50)]
        for name, signals, gap in (("SIGHUP then SIGINT 5 ms later", [signal.SIGHUP, signal.SIGINT], 0.005),
                                   ("a burst of 50", burst, 0),
                                   ("SIGUSR1", [signal.SIGUSR1], 0), ("SIGUSR2", [signal.SIGUSR2], 0),
                                   ("SIGPWR", [signal.SIGPWR], 0), ("SIGALRM", [signal.SIGALRM], 0)):
            with self.subTest(name):
                inst, kit, store, foreign, p = self.connected()
                for sig in signals:
                    try:
                        os.kill(p.pid, sig)
                    except ProcessLookupError:
                        break  # it has ended already
                    time.sleep(gap)
                self.assertEqual(p.wait(15), 0, p.stderr_text()[-2000:])
                self.assertIn("** EXIT ** pellomar: Interrupted by signal: %d;" % signals[0], inst.log_text())
                self.assertDead(kit.pids(), what="kit server")
                self.assertOnlyForeign(store, foreign)

    @unittest.skipUnless(h.WINDOWS, "Windows console events; Linux has test_hang_up_and_quit")
    def test_console_events(self):
        # Delivered as the console does (a thread of pellomar runs the
        # system's CtrlRoutine); under Wine no console sends them to a
        # program that a test starts.
        for event, name, signal_number in ((1, None, 21), (2, "CTRL_CLOSE_EVENT", 15),
                                           (6, "CTRL_SHUTDOWN_EVENT", 15)):
            with self.subTest(event=name or "CTRL_BREAK_EVENT"):
                inst, kit, store, foreign, p = self.connected()
                h.send_console_event(inst, event)
                log = self.assertEndedInOrder(inst, kit, store, foreign, p, signal_number)
                if name:
                    self.assertIn("session_end_handler: %s: shutting down" % name, log)
                print("%s: the end took %s ms" % (name or "CTRL_BREAK_EVENT", h.end_ms(log)))

    @unittest.skipUnless(h.WINDOWS, "Windows console events")
    def test_a_log_off_event_is_no_end(self):
        # Under a service every user's log-off comes as this event; pellomar's
        # own comes to its window (WM_ENDSESSION).
        inst, kit, store, foreign, p = self.connected()
        h.send_console_event(inst, 5)
        p.no_report(1.0)
        self.assertTrue(p.running())
        self.assertImported(store)
        self.exit_cleanly(p, kit)
        self.assertOnlyForeign(store, foreign)

    def test_a_start_that_fails_leaves_none_from_an_earlier_run(self):
        # A start without altscard, and one whose server cannot start, end
        # start-up at once, a library that cannot be loaded through the
        # shutdown; each removes what a crashed run left.
        missing = h.host_path("/nonexistent/pm-e2e/missing") + (".exe" if h.WINDOWS else "")
        for key, value, status in (("altscard", "", 1), ("altscardservercmd", missing, 1), ("altscard", missing, 0)):
            with self.subTest(key=key, value=value):
                inst, kit, store = self.kit_install()
                foreign = self.put_foreign(store)
                store.put(C["leftover"], provider=certs.kit_csp_name(), container=PREFIX + "old")
                self.start_with(inst, key, value, status)
                self.assertOnlyForeign(store, foreign)

    def test_a_crashed_run_is_cleaned_by_a_next_start_without_altscard(self):
        inst, kit, store, foreign, p = self.connected()
        os.kill(p.program_pid, signal.SIGKILL)
        p.wait(10)
        self.assertImported(store)
        err = self.start_with(inst, "altscard", "", 1)
        self.assertIn("ALT SCARD path not set in conf file!", err)
        self.assertIn("clearMyStore: removing all maching certificates from store", err)
        self.assertOnlyForeign(store, foreign)

    def start_with(self, inst, key, value, status):
        """Runs pellomar to its end with one setting changed; its console text."""
        with open(inst.conf_path) as f:
            conf = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        conf[key] = value
        inst.write_conf(conf)
        rc, _, err = h.run_to_exit(inst, timeout=30)
        self.assertEqual(rc, status, err)
        return err


@unittest.skipIf(h.WINDOWS, "the Linux store's own files")
class Durability(CertTestCase):
    """The Linux store asks the disk for one flush per import and per
    removal, and an entry that a power loss left empty counts as absent."""

    FLUSH_CALLS = ("fsync", "fdatasync", "syncfs", "sync", "msync")

    def store_folder(self, inst):
        return os.path.join(inst.env()["XDG_DATA_HOME"], "pellomar", "MY", ".Default")

    def test_a_session_of_two_connects_of_twelve_certificates_flushes_at_most_six_times(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        inst, kit, store = self.kit_install()
        kit.set_token([("c%d" % n, certs.make_cert("flush %d" % n, "ee"), None) for n in range(12)])
        trace = os.path.join(inst.dir, "flushes.txt")
        p = self.start(inst, wrap=["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(self.FLUSH_CALLS)])
        p.expect("2", timeout=20)
        for _ in range(2):
            p.send("1\n")
            p.expect("3", "4", timeout=20)
            self.assertEqual(len(store.list(provider=certs.kit_csp_name())), 12)
            p.send("2\n")
            p.expect("2", timeout=20)
            self.assertEqual(store.list(provider=certs.kit_csp_name()), [])
        self.exit_cleanly(p, kit)
        with open(trace) as f:
            calls = [line for line in f if re.search(r"\b(%s)\(" % "|".join(self.FLUSH_CALLS), line)]
        print("flushes in a session of two connects of 12 certificates: %d" % len(calls))
        self.assertLessEqual(len(calls), 6, "".join(calls))

    def test_an_emptied_entry_at_a_tokens_name_is_replaced_and_a_foreign_file_stays(self):
        inst, kit, store = self.kit_install()
        folder = self.store_folder(inst)
        path = {n: os.path.join(folder, certs.thumbprint(C[n]) + ".pem") for n in ("alice-x", "bob", "carol", "other")}
        p = self.start(inst)
        p.expect("2", timeout=10)
        # What a power loss leaves of entries renamed before their data
        # reached the disk: empty, zero-filled (one not of the token); a file
        # of other content at a token certificate's name.
        planted = {"alice-x": b"", "bob": bytes(900), "other": bytes(900), "carol": b"\0not an entry\n"}
        for name, data in planted.items():
            with open(path[name], "wb") as f:
                f.write(data)

        p.send("1\n")
        p.expect("3", "4", timeout=10)
        for name in ("alice-x", "bob"):
            with open(path[name], "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"pellomar-store-entry 1\nlink yes\n"), (name, data[:80]))
            self.assertIn(('provider "%s"' % certs.kit_csp_name()).encode(), data)
        self.assertIn("cert_store: '%s' is not an entry of this store (damaged); it is left as it is" % path["carol"],
                      p.stderr_text())

        p.send("2\n")
        p.expect("2", timeout=10)
        for name in ("alice-x", "bob", "other"):
            self.assertFalse(os.path.exists(path[name]), "%s: removed, the emptied one by the clean-up" % name)
        with open(path["carol"], "rb") as f:
            self.assertEqual(f.read(), planted["carol"])

        # pellomar-certs list skips an emptied entry.
        with open(path["other"], "wb") as f:
            f.write(bytes(900))
        self.assertEqual(store.list(), [])
        self.exit_cleanly(p, kit)


if __name__ == "__main__":
    unittest.main()
