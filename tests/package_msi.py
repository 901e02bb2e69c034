"""The Windows installer under Wine, from installation to removal.

Run by scripts/packages.sh on the windows-release build (the kit built in
that tree), not by CTest:

  PELLOMAR_BUILD_DIR=build/windows-release PELLOMAR_TARGET=windows \\
  PELLOMAR_MSI=<pellomar-...-win64.msi> PELLOMAR_MSI_BUILD=<the next build's .msi> \\
  PELLOMAR_MSI_RELEASE=<the next release's .msi> python3 -m unittest -v package_msi

The next build differs from the package in the fourth part of its version
alone, the next release in the third; the README.md of both ends in a line
of its own, so that the test sees their files replace the first version's.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness as h
from harness import E2ETestCase

MSI = os.environ.get("PELLOMAR_MSI", "")
BUILD = os.environ.get("PELLOMAR_MSI_BUILD", "")
RELEASE = os.environ.get("PELLOMAR_MSI_RELEASE", "")
UPGRADE_MARK = "upgrade of the installer test\n"
FOLDER = r"C:\Program Files\pellomar" + "\\"
SHIPPED = ["LICENSE.txt", "README.md", "docs", "pellomar-certs.exe", "pellomar-logread.exe", "pellomar.exe",
           "pellomar.exe.conf.example"]
PAGES = sorted(name for name in os.listdir(os.path.join(h.REPO, "docs")) if name.endswith(".md"))


def wine(*args):
    return subprocess.run(["wine"] + list(args), env=h.wine_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)


def uninstall_entries():
    """The values of every product named pellomar in the uninstall list."""
    r = wine("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s")
    entries, values = [], {}
    for line in r.stdout.decode("latin-1").splitlines() + ["HKEY_"]:
        fields = line.split(None, 2)
        if line.startswith("HKEY_"):
            if values.get("DisplayName") == "pellomar":
                entries.append(values)
            values = {}
        elif len(fields) >= 2 and fields[1].startswith("REG_"):
            values[fields[0]] = fields[2].strip() if len(fields) == 3 else ""
    return entries


def installed_versions():
    return [entry["DisplayVersion"] for entry in uninstall_entries()]


def failing_copy(msi, folder):
    """msi with a deferred action after the example's copy that fails, so
    that the installation rolls back."""
    failing = os.path.join(folder, "failing.msi")
    shutil.copyfile(msi, failing)
    subprocess.run(["msibuild", failing,
                    "-q", "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
                          "VALUES ('FailAfterCopy', 3122, 'PELLOMAR_CMD', '/d /c exit 1')",
                    "-q", "INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('FailAfterCopy', 4020)"],
                   check=True)
    return failing


def clean_at_log_on():
    """The installer's Run value that cleans every user's store at log-on, or None."""
    r = wine("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run", "/v", "pellomar-certs clean")
    for line in r.stdout.decode("latin-1").splitlines():
        if "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return None


@unittest.skipUnless(h.WINDOWS and MSI and BUILD and RELEASE,
                     "needs the Windows build and PELLOMAR_MSI, PELLOMAR_MSI_BUILD, PELLOMAR_MSI_RELEASE")
class Installer(E2ETestCase):
    def msiexec(self, *args, status=0):
        r = wine("msiexec", *args, "/qn")
        self.assertEqual(r.returncode, status, "msiexec %r: %r" % (args, r.stderr[-2000:]))

    def folder(self):
        return os.path.join(h.wine_env()["WINEPREFIX"], "drive_c", "Program Files", "pellomar")

    def test_a_failed_installation_deletes_only_the_configuration_it_copied(self):
        folder = self.folder()
        with tempfile.TemporaryDirectory() as scratch:
            failing = failing_copy(MSI, scratch)
            # 1627 & 0xFF: an action failed (Wine's status), the installation rolled back.
            for name, admins in [("no configuration yet", None), ("the administrator's", b"altscard=x\n")]:
                with self.subTest(name):
                    if admins is not None:
                        os.makedirs(folder, exist_ok=True)
                        with open(os.path.join(folder, "pellomar.exe.conf"), "wb") as f:
                            f.write(admins)
                    self.msiexec("/i", h.win_path(failing), status=1627 & 0xFF)
                    self.assertEqual(uninstall_entries(), [])
                    if admins is None:
                        self.assertFalse(os.path.exists(folder))
                    else:
                        self.assertEqual(os.listdir(folder), ["pellomar.exe.conf"])
                        with open(os.path.join(folder, "pellomar.exe.conf"), "rb") as f:
                            self.assertEqual(f.read(), admins)
                        shutil.rmtree(folder)

    def test_install_run_upgrade_uninstall(self):
        folder = self.folder()
        conf = os.path.join(folder, "pellomar.exe.conf")
        keyfile = os.path.join(folder, "pellomar.exe.logkeys")

        # Installed per machine, the example as the first configuration.
        self.msiexec("/i", h.win_path(MSI))
        self.assertEqual(sorted(os.listdir(folder)), sorted(SHIPPED + ["pellomar.exe.conf"]))
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "docs"))), PAGES)
        with open(conf, "rb") as f, open(os.path.join(folder, "pellomar.exe.conf.example"), "rb") as example:
            self.assertEqual(f.read(), example.read())
        # The entry in the list of programs: the version of the package's
        # name, the folder, a size (Wine writes ARPSIZE as Size and leaves
        # EstimatedSize 0), help and no Modify.
        entries = uninstall_entries()
        self.assertEqual(len(entries), 1, entries)
        first_version = entries[0]["DisplayVersion"]
        self.assertIn("-%s-win64.msi" % first_version, os.path.basename(MSI))
        self.assertEqual(entries[0]["InstallLocation"], FOLDER)
        size = max(int(entries[0].get("Size") or 0), int(entries[0]["EstimatedSize"], 16))
        self.assertGreaterEqual(size, os.path.getsize(os.path.join(folder, "pellomar.exe")) // 1024)
        self.assertEqual(entries[0]["HelpLink"], FOLDER + "README.md")
        self.assertEqual(entries[0]["NoModify"], "0x1")
        # The clean-up at log-on runs as the Run value says (nothing to clean).
        self.assertEqual(clean_at_log_on(), r'"C:\Program Files\pellomar\pellomar-certs.exe" clean')
        r = wine(os.path.join(folder, "pellomar-certs.exe"), "clean")
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)

        # The administrator's steps: a key file by the documented command and
        # a configuration of the kit; pellomar runs from the installed folder.
        inst = self.make_install(logkeys=False)
        inst.program = os.path.join(folder, "pellomar.exe")
        inst.conf_path, inst.keyfile = conf, keyfile
        r = wine(os.path.join(folder, "pellomar-logread.exe"), "--new-keys", h.win_path(keyfile))
        self.assertEqual(r.returncode, 0, r.stderr)
        kit = inst.use_kit()
        p = self.start(inst)
        p.expect("2", timeout=10)
        p.send("1\n")
        p.expect("3", "4", timeout=10)
        self.exit_cleanly(p, kit)
        # The signed program still carries its version resource.
        self.assertRegex(inst.log_text(), r"\nVersion: 0001\.0000\.0000\.0001\n")
        with open(conf, "rb") as f:
            edited = f.read()
        with open(keyfile, "rb") as f:
            keys = f.read()

        # The next build, then the next release, replace the programs and
        # keep both files: one entry each time.
        versions = [first_version]
        for upgrade in (BUILD, RELEASE):
            self.msiexec("/i", h.win_path(upgrade))
            entries = uninstall_entries()
            self.assertEqual(len(entries), 1, entries)
            self.assertNotIn(entries[0]["DisplayVersion"], versions)
            versions.append(entries[0]["DisplayVersion"])
            self.assertEqual(entries[0]["InstallLocation"], FOLDER)
            with open(os.path.join(folder, "README.md")) as f:
                self.assertTrue(f.read().endswith(UPGRADE_MARK))
            os.truncate(os.path.join(folder, "README.md"), 0)
            with open(conf, "rb") as f:
                self.assertEqual(f.read(), edited)
            with open(keyfile, "rb") as f:
                self.assertEqual(f.read(), keys)
            p = self.start(inst)
            p.expect("2", timeout=10)
            self.exit_cleanly(p, kit)
        self.assertEqual(versions[1].split(".")[:3], first_version.split(".")[:3])
        # An older release does not go back over it (1603: the installation failed).
        self.msiexec("/i", h.win_path(MSI), status=1603 & 0xFF)
        self.assertEqual(installed_versions(), versions[2:])

        # Removal takes what the installer brought; the administrator's
        # configuration and key file and the user's logs stay.
        logs = inst.log_files()
        self.assertTrue(logs)
        self.msiexec("/x", h.win_path(RELEASE))
        self.assertEqual(installed_versions(), [])
        self.assertIsNone(clean_at_log_on())
        self.assertEqual(sorted(os.listdir(folder)), ["pellomar.exe.conf", "pellomar.exe.logkeys"])
        self.assertEqual(inst.log_files(), logs)


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
