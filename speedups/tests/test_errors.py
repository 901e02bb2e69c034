"""OPENSSLError, and how OpenSSL's error queue reaches Python."""

import builtins
import pickle
import unittest

from quess.speedups import speedups
from quess.speedups.speedups import CRL, OPENSSLError

import support

ERR_LIB_USER = 128


def packed(lib, reason):
    return (lib << 23) | reason


class OpenSSLErrorClassTest(unittest.TestCase):
    def test_class(self):
        self.assertIs(type(OPENSSLError), type)
        self.assertEqual(OPENSSLError.__bases__, (Exception,))
        self.assertEqual(OPENSSLError.__module__, "quess.speedups.speedups")
        self.assertEqual(OPENSSLError.__name__, "OPENSSLError")
        self.assertEqual(OPENSSLError.__qualname__, "OPENSSLError")
        self.assertIsNone(OPENSSLError.__doc__)
        self.assertIn("__init__", vars(OPENSSLError))

    def test_construction(self):
        self.assertEqual(OPENSSLError(5, b"x").args, (5, b"x"))
        self.assertEqual(OPENSSLError(5, message=b"x").args, (5, b"x"))
        self.assertEqual(OPENSSLError(message=b"x", code=5).args, (5, b"x"))
        error = OPENSSLError(5, b"x")
        OPENSSLError.__init__(error, 6, b"y")
        self.assertEqual(error.args, (6, b"y"))
        self.assertEqual(pickle.loads(pickle.dumps(error)).args, (6, b"y"))

        class Sub(OPENSSLError):
            pass

        self.assertEqual(Sub(1, b"z").args, (1, b"z"))

    def test_argument_errors(self):
        cases = [
            ((), {}, "__init__() takes exactly 3 positional arguments (1 given)"),
            ((5,), {}, "__init__() takes exactly 3 positional arguments (2 given)"),
            ((5, b"x", 6), {}, "__init__() takes exactly 3 positional arguments (4 given)"),
            ((), {"code": 5}, "__init__() takes exactly 3 positional arguments (1 given)"),
            ((5, b"x"), {"code": 5}, "__init__() got multiple values for keyword argument 'code'"),
            ((5, b"x"), {"self": 5}, "__init__() got multiple values for keyword argument 'self'"),
            ((5, b"x"), {"other": 5}, "__init__() got an unexpected keyword argument 'other'"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(message):
                with self.assertRaises(TypeError) as caught:
                    OPENSSLError(*args, **kwargs)
                self.assertEqual(str(caught.exception), message)


class ErrorQueueTest(unittest.TestCase):
    def setUp(self):
        self.lib = support.libcrypto()
        self.lib.ERR_clear_error()
        self.addCleanup(self.lib.ERR_clear_error)

    def push_error(self, reason):
        self.lib.ERR_new()
        self.lib.ERR_set_error(ERR_LIB_USER, reason, None)

    def test_oldest_error_is_raised_and_the_rest_stay_queued(self):
        self.push_error(1)
        self.push_error(2)
        with self.assertRaises(OPENSSLError) as caught:
            CRL(b"")
        first = packed(ERR_LIB_USER, 1)
        self.assertEqual(caught.exception.args, (first, support.error_string(self.lib, first)))
        self.assertEqual(self.lib.ERR_peek_error(), packed(ERR_LIB_USER, 2))

    def test_parse_failure_reports_openssl_text(self):
        with self.assertRaises(OPENSSLError) as caught:
            CRL(b"\x30\x03\x02\x01\x01")
        code, message = caught.exception.args
        self.assertEqual(message, support.error_string(self.lib, code))
        self.assertLessEqual(len(message), 255)


class ErrorClassLookupTest(unittest.TestCase):
    """OPENSSLError is looked up by name at every use, module first."""

    def setUp(self):
        self.lib = support.libcrypto()
        self.addCleanup(self.lib.ERR_clear_error)
        self.addCleanup(setattr, speedups, "OPENSSLError", OPENSSLError)

    def test_unbound_name(self):
        error = OPENSSLError(1, b"x")
        del speedups.OPENSSLError
        for call in (lambda: CRL(b""), lambda: OPENSSLError.__init__(error, 1, b"x")):
            with self.assertRaises(NameError) as caught:
                call()
            self.assertEqual(str(caught.exception), "name 'OPENSSLError' is not defined")

    def test_builtins_are_searched_next(self):
        class Replacement(Exception):
            pass

        del speedups.OPENSSLError
        builtins.OPENSSLError = Replacement
        self.addCleanup(delattr, builtins, "OPENSSLError")
        with self.assertRaises(Replacement) as caught:
            CRL(b"")
        self.assertEqual(len(caught.exception.args), 2)

    def test_module_binding_is_used(self):
        class Replacement(Exception):
            pass

        speedups.OPENSSLError = Replacement
        builtins.OPENSSLError = ValueError
        self.addCleanup(delattr, builtins, "OPENSSLError")
        with self.assertRaises(Replacement) as caught:
            CRL(b"")
        self.assertEqual(len(caught.exception.args), 2)

    def test_non_exception_result(self):
        speedups.OPENSSLError = lambda code, message: (code, message)
        with self.assertRaisesRegex(TypeError, "exceptions must derive from BaseException"):
            CRL(b"")


if __name__ == "__main__":
    unittest.main()
