"""Failure paths under allocation failures, with leak accounting.

Runs only inside the cryptofaults interpreter, whose _cryptofaults module
counts live OpenSSL allocations and fails a chosen one.  Python allocations
are failed with the interpreter's _testcapi.set_nomemory.
"""

import unittest

from quess.speedups.speedups import CRL, OPENSSLError

import support

try:
    import _cryptofaults as faults
except ImportError:
    faults = None

try:
    import _testcapi
except ImportError:
    _testcapi = None


@unittest.skipIf(faults is None, "needs the cryptofaults interpreter")
class AllocationFailureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Serial 0 and a reasonCode, so every per-entry path is taken.
        cls.der = support.crlgen(1, "255/1", 0, 65536)
        cls.crl = CRL(cls.der)
        cls.expected = support.expected_revoked_dict(cls.der)
        cls.lib = support.libcrypto()
        # The thread's error queue keeps a text buffer in each of its slots
        # once used; fill them all so that later errors allocate nothing new.
        for _ in range(64):
            cls.lib.ERR_new()
            cls.lib.ERR_set_error(128, 1, b"warm-up")
        faults.clear_errors()

    def live_after(self):
        faults.clear_errors()
        return faults.live()

    def sweep_openssl(self, action):
        """Fails the 1st, 2nd, ... OpenSSL allocation of action() in turn.

        Returns the errors raised; checks that nothing stays allocated.
        """
        errors = []
        for n in range(10000):
            baseline = self.live_after()
            faults.fail_after(n)
            try:
                action()
            except OPENSSLError as error:
                errors.append(error)
            finally:
                reached = not faults.armed()
                faults.fail_after(-1)
            self.assertEqual(self.live_after(), baseline, "allocation %d" % n)
            if not reached:
                return errors
        self.fail("the sweep did not end")

    def check_errors(self, errors):
        self.assertTrue(errors)
        for error in errors:
            code, message = error.args
            self.assertEqual(message, support.error_string(self.lib, code))

    def test_build_revoked_dict(self):
        def action():
            self.assertEqual(self.crl.build_revoked_dict(), self.expected)

        errors = self.sweep_openssl(action)
        self.check_errors(errors)
        # The serial-number buffer's allocation queues no error of its own.
        self.assertIn((0, b"error:00000000:lib(0)::reason(0)"), [e.args for e in errors])
        self.assertEqual(self.crl.build_revoked_dict(), self.expected)

    def test_construction(self):
        self.check_errors(self.sweep_openssl(lambda: CRL(self.der)))

    def test_many_entries(self):
        der = support.crlgen(random=50)
        crl = CRL(der)
        expected = support.expected_revoked_dict(der)

        def action():
            self.assertEqual(crl.build_revoked_dict(), expected)

        self.check_errors(self.sweep_openssl(action))

    @unittest.skipIf(_testcapi is None, "needs _testcapi")
    def test_python_allocation_failures(self):
        crl = self.crl
        build = crl.build_revoked_dict
        actions = {
            "build_revoked_dict": lambda: self.assertEqual(build(), self.expected),
            "construction": lambda: CRL(self.der),
        }
        for name, action in actions.items():
            with self.subTest(name):
                failures = 0
                for n in range(10000):
                    baseline = self.live_after()
                    _testcapi.set_nomemory(n, n + 1)
                    try:
                        action()
                        done = True
                    except MemoryError:
                        done = False
                    finally:
                        _testcapi.remove_mem_hooks()
                    self.assertEqual(self.live_after(), baseline, "allocation %d" % n)
                    if done:
                        break
                    failures += 1
                self.assertGreater(failures, 0)
                self.assertEqual(crl.build_revoked_dict(), self.expected)


if __name__ == "__main__":
    unittest.main()
