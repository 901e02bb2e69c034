"""Forwards imports of Crypto.* to the Cryptodome package: Debian 12's vicc
modules import their crypto from `Crypto`, which Debian ships as
`Cryptodome`. testkit/crypto_shim goes on the path of vicc and of the kit's
PIV card only; the system's Python is left as it is."""
import importlib
import importlib.abc
import importlib.util
import sys


class _Forward(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path=None, target=None):
        if name.startswith("Crypto."):
            return importlib.util.spec_from_loader(name, self)
        return None

    def create_module(self, spec):
        return importlib.import_module("Cryptodome" + spec.name[len("Crypto"):])

    def exec_module(self, module):
        pass


sys.meta_path.insert(0, _Forward())
