"""The module: its namespace, import and re-import, and what it exports."""

import builtins
import ctypes
import importlib
import os
import shutil
import subprocess
import sys
import textwrap
import types
import unittest

import quess.speedups
from quess.speedups import speedups

NAME = "quess.speedups.speedups"


def run_python(code):
    """Runs code in a fresh interpreter of this kind; (returncode, output)."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


class NamespaceTest(unittest.TestCase):
    def test_namespace(self):
        namespace = vars(speedups)
        self.assertEqual(
            {name for name in namespace if not name.startswith("__")}, {"CRL", "OPENSSLError"})
        self.assertEqual(namespace["__test__"], {})
        self.assertIs(namespace["__builtins__"], builtins)
        self.assertEqual(speedups.__name__, NAME)
        self.assertEqual(speedups.__package__, "quess.speedups")
        self.assertEqual(speedups.__file__, speedups.__spec__.origin)
        self.assertIs(speedups.__loader__, speedups.__spec__.loader)
        self.assertNotIn("__path__", namespace)
        self.assertIsNone(speedups.__doc__)
        self.assertNotIn("raise_last_openssl", namespace)
        self.assertIs(sys.modules[NAME], speedups)

    def test_exports_only_the_init_function(self):
        nm = shutil.which("nm")
        if not nm:
            self.skipTest("nm is not installed")
        listing = subprocess.run([nm, "-D", "--defined-only", speedups.__file__], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
        self.assertEqual([line.split()[-1] for line in listing.splitlines()], ["PyInit_speedups"])


class ImportTest(unittest.TestCase):
    def test_reimport_gives_the_same_module(self):
        crl_type = speedups.CRL
        del sys.modules[NAME]
        del quess.speedups.speedups
        self.addCleanup(sys.modules.__setitem__, NAME, speedups)
        again = importlib.import_module(NAME)
        self.assertIs(again, speedups)
        self.assertIs(again.CRL, crl_type)
        self.assertIs(importlib.reload(speedups), speedups)

    def exec_slot(self, module):
        """Runs the module's execution step on `module` directly."""
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        return api.PyModule_ExecDef(module, api.PyModule_GetDef(speedups))

    def test_execution_step_on_another_module_is_refused(self):
        with self.assertRaises(RuntimeError) as caught:
            self.exec_slot(types.ModuleType("other"))
        self.assertEqual(str(caught.exception),
                         "Module 'speedups' has already been imported. Re-initialisation is not supported.")

    def test_execution_step_again_changes_nothing(self):
        before = dict(vars(speedups))
        self.assertEqual(self.exec_slot(speedups), 0)
        after = vars(speedups)
        self.assertEqual(before.keys(), after.keys())
        for name, value in before.items():
            self.assertIs(after[name], value, name)

    def test_second_interpreter_is_refused(self):
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            self.skipTest("no subinterpreter support")
        interpreter = interpreters.create()
        try:
            with self.assertRaises(interpreters.RunFailedError) as caught:
                interpreters.run_string(interpreter, "import %s" % NAME)
        finally:
            interpreters.destroy(interpreter)
        self.assertIn("ImportError", str(caught.exception))
        self.assertIn("Interpreter change detected - this module can only be loaded into one interpreter per "
                      "process.", str(caught.exception))

    def test_failed_import_starts_afresh(self):
        status, output = run_python("""
            import builtins, sys
            saved = builtins.super
            del builtins.super
            try:
                import quess.speedups.speedups
            except NameError as error:
                print("first:", error)
            builtins.super = saved
            print("in sys.modules:", "quess.speedups.speedups" in sys.modules)
            import quess.speedups.speedups as module
            print("second:", module.OPENSSLError(1, b"x").args)
        """)
        self.assertEqual(status, 0, output)
        self.assertEqual(output.splitlines(), [
            "first: name 'super' is not defined",
            "in sys.modules: False",
            "second: (1, b'x')",
        ])

    def test_no_warning_under_its_own_version(self):
        status, output = run_python("""
            import warnings
            warnings.simplefilter("error")
            import quess.speedups.speedups
            print("ok")
        """)
        self.assertEqual((status, output), (0, "ok\n"))

    def test_import_by_file_path_under_another_name_shares_the_module(self):
        # Only one module object exists per process, however it is loaded.
        status, output = run_python("""
            import importlib.machinery, importlib.util, sys
            import quess.speedups.speedups as first
            loader = importlib.machinery.ExtensionFileLoader("alias.speedups", first.__file__)
            spec = importlib.util.spec_from_loader("alias.speedups", loader)
            second = importlib.util.module_from_spec(spec)
            loader.exec_module(second)
            print(second is first)
        """)
        self.assertEqual((status, output), (0, "True\n"))


if __name__ == "__main__":
    unittest.main()
