"""The Windows installer under Wine, from installation to removal.

Run by scripts/packages.sh on the windows-release build (the kit built in
that tree), not by CTest:

  PELLOMAR_BUILD_DIR=build/windows-release PELLOMAR_TARGET=windows \\
  PELLOMAR_MSI=<pellomar-...-win64.msi> PELLOMAR_MSI_UPGRADE=<a higher version's .msi> \\
  python3 -m unittest -v package_msi

The upgrade's README.md ends in a line of its own, so that the test sees the
upgrade's files replace the first version's.
"""

import os
import subprocess
import unittest

import harness as h
from harness import E2ETestCase

MSI = os.environ.get("PELLOMAR_MSI", "")
UPGRADE = os.environ.get("PELLOMAR_MSI_UPGRADE", "")
UPGRADE_MARK = "upgrade of the installer test\n"
SHIPPED = ["LICENSE.txt", "README.md", "pellomar-certs.exe", "pellomar-logread.exe", "pellomar.exe",
           "pellomar.exe.conf.example"]


def wine(*args):
    return subprocess.run(["wine"] + list(args), env=h.wine_env(), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)


def installed_versions():
    """DisplayVersion of every product named pellomar in the uninstall list."""
    r = wine("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall", "/s")
    versions, name = [], None
    for line in r.stdout.decode("latin-1").splitlines():
        fields = line.split()
        if line.startswith("HKEY_"):
            name = None
        elif fields[:2] == ["DisplayName", "REG_SZ"]:
            name = " ".join(fields[2:])
        elif fields[:2] == ["DisplayVersion", "REG_SZ"] and name == "pellomar":
            versions.append(fields[2])
    return versions


def clean_at_log_on():
    """The installer's Run value that cleans every user's store at log-on, or None."""
    r = wine("reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Run", "/v", "pellomar-certs clean")
    for line in r.stdout.decode("latin-1").splitlines():
        if "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return None


@unittest.skipUnless(h.WINDOWS and MSI and UPGRADE, "needs the Windows build and PELLOMAR_MSI, PELLOMAR_MSI_UPGRADE")
class Installer(E2ETestCase):
    def msiexec(self, *args, status=0):
        r = wine("msiexec", *args, "/qn")
        self.assertEqual(r.returncode, status, "msiexec %r: %r" % (args, r.stderr[-2000:]))

    def test_install_run_upgrade_uninstall(self):
        folder = os.path.join(h.wine_env()["WINEPREFIX"], "drive_c", "Program Files", "pellomar")
        conf = os.path.join(folder, "pellomar.exe.conf")
        keyfile = os.path.join(folder, "pellomar.exe.logkeys")

        # Installed per machine, the example as the first configuration.
        self.msiexec("/i", h.win_path(MSI))
        self.assertEqual(sorted(os.listdir(folder)), sorted(SHIPPED + ["pellomar.exe.conf"]))
        with open(conf, "rb") as f, open(os.path.join(folder, "pellomar.exe.conf.example"), "rb") as example:
            self.assertEqual(f.read(), example.read())
        first_version = installed_versions()
        self.assertEqual(len(first_version), 1, first_version)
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

        # A higher version replaces the programs and keeps both files.
        self.msiexec("/i", h.win_path(UPGRADE))
        versions = installed_versions()
        self.assertEqual(len(versions), 1, versions)
        self.assertNotEqual(versions, first_version)
        with open(os.path.join(folder, "README.md")) as f:
            self.assertTrue(f.read().endswith(UPGRADE_MARK))
        with open(conf, "rb") as f:
            self.assertEqual(f.read(), edited)
        with open(keyfile, "rb") as f:
            self.assertEqual(f.read(), keys)
        p = self.start(inst)
        p.expect("2", timeout=10)
        self.exit_cleanly(p, kit)
        # The older version does not go back over it (1603: the installation failed).
        self.msiexec("/i", h.win_path(MSI), status=1603 & 0xFF)
        self.assertEqual(installed_versions(), versions)

        # Removal takes what the installer brought; the administrator's
        # configuration and key file and the user's logs stay.
        logs = inst.log_files()
        self.assertTrue(logs)
        self.msiexec("/x", h.win_path(UPGRADE))
        self.assertEqual(installed_versions(), [])
        self.assertIsNone(clean_at_log_on())
        self.assertEqual(sorted(os.listdir(folder)), ["pellomar.exe.conf", "pellomar.exe.logkeys"])
        self.assertEqual(inst.log_files(), logs)


def tearDownModule():
    h.close_wine()


if __name__ == "__main__":
    unittest.main()
