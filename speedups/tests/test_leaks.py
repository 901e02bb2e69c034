"""Repeated calls must not leave Python objects behind (tracemalloc).

OpenSSL's own allocations are invisible here; test_faults and check_valgrind
account for those.
"""

import contextlib
import ctypes
import gc
import tracemalloc
import unittest

from quess.speedups.speedups import CRL, OPENSSLError

import support

ROUNDS = 100
# Far below one leaked object per call; a leak per entry would be much more.
SLACK = 2048


@contextlib.contextmanager
def unseen_by_leak_sanitizer():
    """Where LeakSanitizer is loaded, it never reports what is allocated inside.

    tracemalloc keeps some tracebacks of its own past stop() that the
    interpreter never frees.  What the module allocates inside is
    tracemalloc's to count.
    """
    process = ctypes.CDLL(None)
    try:
        disable, enable = process["__lsan_disable"], process["__lsan_enable"]
    except AttributeError:
        yield
        return
    disable()
    try:
        yield
    finally:
        enable()


class PythonLeakTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.der = support.crlgen("0", "1/1", random=1000)
        cls.crl = CRL(cls.der)

    def assert_no_growth(self, action):
        for _ in range(5):
            action()
        gc.collect()
        with unseen_by_leak_sanitizer():
            tracemalloc.start()
            try:
                before = tracemalloc.get_traced_memory()[0]
                for _ in range(ROUNDS):
                    action()
                gc.collect()
                grown = tracemalloc.get_traced_memory()[0] - before
            finally:
                tracemalloc.stop()
        self.assertLess(grown, SLACK)

    def test_build_revoked_dict(self):
        self.assert_no_growth(self.crl.build_revoked_dict)

    def test_construction(self):
        self.assert_no_growth(lambda: CRL(self.der).get_revoked_num())

    def test_failures(self):
        truncated = self.der[:-10]

        def fail():
            for data in (b"", truncated, "text"):
                try:
                    CRL(data)
                except (OPENSSLError, TypeError):
                    pass
            try:
                self.crl.build_revoked_dict(1)
            except TypeError:
                pass

        self.assert_no_growth(fail)


if __name__ == "__main__":
    unittest.main()
