"""pip builds and installs the package from its sources with setuptools.

The source tree is in SPEEDUPS_SOURCE_DIR.  No package index is used, and the
build runs without isolation, in the interpreter's own environment.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import unittest

import support


class PipInstallTest(unittest.TestCase):
    def test_install_into_target_and_import(self):
        source = os.environ["SPEEDUPS_SOURCE_DIR"]
        der = support.crlgen(1, 255, 65536)
        with tempfile.TemporaryDirectory() as work:
            target = os.path.join(work, "site")
            # Build from a copy so that nothing is written into the source tree.
            tree = shutil.copytree(source, os.path.join(work, "src"),
                                   ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
            subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                            "--no-deps", "--disable-pip-version-check", "--target", target, tree],
                           check=True, stdout=sys.stderr)
            fixture = os.path.join(work, "crl.der")
            with open(fixture, "wb") as stream:
                stream.write(der)
            check = textwrap.dedent("""
                import sys
                import quess.speedups.speedups as module
                print(module.__file__.startswith(sys.argv[1]))
                print(list(module.CRL(open(sys.argv[2], "rb").read()).build_revoked_dict()))
                print(module.__file__)
            """)
            result = subprocess.run([sys.executable, "-c", check, target, fixture],
                                    env=dict(os.environ, PYTHONPATH=target), check=True,
                                    stdout=subprocess.PIPE, text=True, cwd=work)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:2], ["True", "[b'\\x01', b'\\xff', b'\\x01\\x00\\x00']"])
        self.assertTrue(lines[2].endswith("quess/speedups/speedups" + sysconfig.get_config_var("EXT_SUFFIX")))


if __name__ == "__main__":
    unittest.main()
