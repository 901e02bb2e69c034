"""Memcheck over a loop of successful and failing calls.

Any invalid access, and any block that the module loses per call (OpenSSL's
or Python's), fails the run.  The interpreter itself loses nothing definitely
at exit, so no suppressions are needed.  Valgrind's path is in
SPEEDUPS_VALGRIND.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import support

WORKLOAD = textwrap.dedent("""
    import sys
    from quess.speedups.speedups import CRL, OPENSSLError
    with open(sys.argv[1], "rb") as stream:
        der = stream.read()
    for _ in range(20):
        crl = CRL(der)
        crl.build_revoked_dict()
        crl.get_revoked_num()
        for bad in (b"", der[:-3], der[:40], "text"):
            try:
                CRL(bad)
            except (OPENSSLError, TypeError):
                pass
        try:
            crl.build_revoked_dict(1)
        except TypeError:
            pass
""")


class ValgrindTest(unittest.TestCase):
    def test_no_errors_and_nothing_lost(self):
        valgrind = os.environ.get("SPEEDUPS_VALGRIND", "valgrind")
        der = support.crlgen(0, "1/1", -5, random=300)
        with tempfile.NamedTemporaryFile(suffix=".der") as fixture:
            fixture.write(der)
            fixture.flush()
            result = subprocess.run(
                [valgrind, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                 "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=97",
                 sys.executable, "-c", WORKLOAD, fixture.name],
                env=dict(os.environ, PYTHONMALLOC="malloc"), stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout[-20000:])
        self.assertIn("definitely lost: 0 bytes in 0 blocks", result.stdout)


if __name__ == "__main__":
    unittest.main()
