"""The type stubs name what the module holds, with its parameters."""

import ast
import os
import unittest

from quess.speedups import speedups

STUBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quess", "speedups", "speedups.pyi")


def stub_classes():
    with open(STUBS, encoding="utf-8") as stream:
        tree = ast.parse(stream.read(), STUBS)
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def methods(node):
    return {item.name: [arg.arg for arg in item.args.args]
            for item in node.body if isinstance(item, ast.FunctionDef)}


class StubsTest(unittest.TestCase):
    def test_the_stubs_name_the_public_classes(self):
        public = {name for name in vars(speedups) if not name.startswith("_")}
        self.assertEqual(set(stub_classes()), public)

    def test_the_methods_and_parameters_are_the_modules(self):
        classes = stub_classes()
        crl = methods(classes["CRL"])
        self.assertEqual(crl, {"__init__": ["self", "data"], "get_revoked_num": ["self"],
                               "build_revoked_dict": ["self"]})
        for name in crl:
            self.assertTrue(callable(getattr(speedups.CRL, name)), name)
        self.assertEqual(methods(classes["OPENSSLError"]), {"__init__": ["self", "code", "message"]})
        self.assertEqual([base.id for base in classes["OPENSSLError"].bases], ["Exception"])
        error = speedups.OPENSSLError(code=1, message=b"text")
        self.assertEqual(error.args, (1, b"text"))


if __name__ == "__main__":
    unittest.main()
