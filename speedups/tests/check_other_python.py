"""The module loaded by file path into an interpreter version it was not built for.

Run with that other interpreter (the system's 3.11 for the 3.10 build, a 3.10
for the 3.11 build); the module's path is in SPEEDUPS_MODULE_PATH, the version
it was built for in SPEEDUPS_MODULE_PYTHON.  Each case runs in a fresh
process, since a module load lasts for the life of its process.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import support

NAME = "quess.speedups.speedups"
LOAD = textwrap.dedent("""
    import importlib.machinery, importlib.util, sys, warnings

    def load():
        loader = importlib.machinery.ExtensionFileLoader(%r, sys.argv[1])
        spec = importlib.util.spec_from_file_location(%r, sys.argv[1], loader=loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        return module
""" % (NAME, NAME))


class OtherVersionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.module_path = os.environ["SPEEDUPS_MODULE_PATH"]
        cls.der = support.crlgen(1, "255/1", 0, -7, random=100)
        cls.fixture = tempfile.NamedTemporaryFile(suffix=".der")
        cls.fixture.write(cls.der)
        cls.fixture.flush()
        cls.built_for = os.environ["SPEEDUPS_MODULE_PYTHON"]
        cls.warning = ("compile time Python version %s of module '%s' does not match runtime version %d.%d"
                       % (cls.built_for, NAME, sys.version_info[0], sys.version_info[1]))

    @classmethod
    def tearDownClass(cls):
        cls.fixture.close()

    def run_python(self, code, *options):
        result = subprocess.run([sys.executable, *options, "-c", LOAD + textwrap.dedent(code), self.module_path,
                                 self.fixture.name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        return result.stdout.splitlines()

    def test_warns_and_works(self):
        self.assertNotEqual("%d.%d" % sys.version_info[:2], self.built_for,
                            "run this with an interpreter other than the module's")
        lines = self.run_python("""
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                module = load()
            for warning in caught:
                print(warning.category.__name__, warning.message)
            crl = module.CRL(open(sys.argv[2], "rb").read())
            print(crl.get_revoked_num())
            print(sorted(crl.build_revoked_dict().items()))
            try:
                module.CRL(b"")
            except module.OPENSSLError as error:
                print(type(error.args[0]).__name__, type(error.args[1]).__name__)
            try:
                module.CRL()
            except TypeError as error:
                print(error)
            print(sys.modules[%r] is module)
        """ % NAME)
        self.assertEqual(lines, [
            "RuntimeWarning " + self.warning,
            "104",
            str(sorted(support.expected_revoked_dict(self.der).items())),
            "int bytes",
            "__cinit__() takes exactly 1 positional argument (0 given)",
            "True",
        ])

    def test_warning_as_error_fails_the_import_and_a_retry_starts_afresh(self):
        lines = self.run_python("""
            try:
                load()
            except RuntimeWarning as error:
                print("refused:", error)
            print(%r in sys.modules)
            warnings.simplefilter("ignore")
            print(load().CRL(open(sys.argv[2], "rb").read()).get_revoked_num())
        """ % NAME, "-W", "error::RuntimeWarning")
        self.assertEqual(lines, ["refused: " + self.warning, "False", "104"])


if __name__ == "__main__":
    unittest.main()
