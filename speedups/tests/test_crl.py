"""The CRL type: construction, the revoked list, pickling, type behaviour."""

import copy
import gc
import pickle
import unittest
import weakref

from quess.speedups.speedups import CRL, OPENSSLError

import support

PICKLE_REFUSAL = "no default __reduce__ due to non-trivial __cinit__"

crls = {}


def setUpModule():
    crls["none"] = support.crlgen()
    crls["small"] = support.crlgen(1, 255, 65536)
    crls["pem"] = support.crlgen(1, 255, 65536, pem=True)
    crls["negative"] = support.crlgen(1, 7, -1)
    crls["duplicates"] = support.crlgen("5/1", 7, "5/4")
    crls["extensions"] = support.crlgen("3/1", 4, "0x1234/6")
    # 0x80 first: the INTEGER needs a leading zero octet, 20 content octets in all.
    crls["long"] = support.crlgen("0x80" + "11" * 18)
    crls["zero"] = support.crlgen(9, 0)
    crls["random"] = support.crlgen(random=2000, seed=7)


class ConstructionTest(unittest.TestCase):
    def test_accepted_inputs(self):
        der = crls["small"]

        class Bytes(bytes):
            pass

        class Array(bytearray):
            pass

        for data in (der, bytearray(der), Bytes(der), Array(der)):
            with self.subTest(type=type(data).__name__):
                self.assertEqual(CRL(data).get_revoked_num(), 3)
        self.assertEqual(CRL(data=der).get_revoked_num(), 3)

    def test_unparseable_input_raises_openssl_error(self):
        der = crls["small"]
        cases = {
            "empty bytes": b"",
            "empty bytearray": bytearray(),
            "PEM": crls["pem"],
            "truncated header": der[:1],
            "truncated body": der[:-1],
            "half": der[: len(der) // 2],
            "not a CRL": b"\x30\x03\x02\x01\x01",
            "garbage": b"\xff" * 64,
        }
        for name, data in cases.items():
            with self.subTest(name):
                with self.assertRaises(OPENSSLError) as caught:
                    CRL(data)
                code, message = caught.exception.args
                self.assertIsInstance(code, int)
                self.assertTrue(0 <= code < 2**32)
                self.assertIsInstance(message, bytes)

    def test_trailing_bytes_are_ignored(self):
        der = crls["small"]
        self.assertEqual(CRL(der + b"\x00trailing").build_revoked_dict(), CRL(der).build_revoked_dict())

    def test_wrong_types(self):
        der = crls["small"]
        for data in (der.decode("latin-1"), memoryview(der), 5, None, [1, 2]):
            with self.subTest(type=type(data).__name__):
                with self.assertRaisesRegex(TypeError, "expected bytes, %s found" % type(data).__name__):
                    CRL(data)

    def test_argument_errors(self):
        der = crls["small"]
        cases = [
            ((), {}, "__cinit__() takes exactly 1 positional argument (0 given)"),
            ((der, der), {}, "__cinit__() takes exactly 1 positional argument (2 given)"),
            ((der,), {"data": der}, "__cinit__() got multiple values for keyword argument 'data'"),
            ((), {"other": der}, "__cinit__() got an unexpected keyword argument 'other'"),
            ((der,), {"other": der}, "__cinit__() got an unexpected keyword argument 'other'"),
        ]
        for args, kwargs, message in cases:
            with self.subTest(message):
                with self.assertRaises(TypeError) as caught:
                    CRL(*args, **kwargs)
                self.assertEqual(str(caught.exception), message)

    def test_length_is_taken_from_len(self):
        der = crls["small"]

        class Huge(bytes):
            def __len__(self):
                return 2**31

        class Longer(bytes):
            def __len__(self):
                return super().__len__() + 1

        class Shorter(bytes):
            def __len__(self):
                return 10

        class Failing(bytes):
            def __len__(self):
                raise ZeroDivisionError("len")

        with self.assertRaisesRegex(OverflowError, "too large"):
            CRL(Huge(der))
        with self.assertRaises(ValueError):
            CRL(Longer(der))
        with self.assertRaises(OPENSSLError):
            CRL(Shorter(der))
        with self.assertRaisesRegex(ZeroDivisionError, "len"):
            CRL(Failing(der))

    def test_bytearray_resized_by_len(self):
        # The buffer must be taken after len(): here len() moves it.
        class Growing(bytearray):
            def __len__(self):
                size = super().__len__()
                self.extend(bytes(1 << 20))
                return size

        self.assertEqual(CRL(Growing(crls["small"])).get_revoked_num(), 3)


class RevokedTest(unittest.TestCase):
    def test_count_and_dict(self):
        # (fixture, get_revoked_num(), keys in order)
        cases = [
            ("none", -1, []),
            ("small", 3, [b"\x01", b"\xff", b"\x01\x00\x00"]),
            ("negative", 3, [b"\x01", b"\x07"]),
            ("duplicates", 3, [b"\x05", b"\x07"]),
            ("extensions", 3, [b"\x03", b"\x04", b"\x12\x34"]),
            ("long", 1, [b"\x80" + b"\x11" * 18]),
            ("zero", 2, [b"\x09", b""]),
        ]
        for name, count, keys in cases:
            with self.subTest(name):
                crl = CRL(crls[name])
                self.assertEqual(crl.get_revoked_num(), count)
                revoked = crl.build_revoked_dict()
                self.assertEqual(list(revoked), keys)
                self.assertEqual(revoked, support.expected_revoked_dict(crls[name]))

    def test_later_entry_wins_at_first_position(self):
        entries = support.revoked_entries(crls["duplicates"])
        revoked = CRL(crls["duplicates"]).build_revoked_dict()
        self.assertEqual(revoked[b"\x05"], entries[2][1])
        self.assertNotEqual(entries[0][1], entries[2][1])
        negative = support.revoked_entries(crls["negative"])
        self.assertEqual(CRL(crls["negative"]).build_revoked_dict()[b"\x01"], negative[2][1])

    def test_values_are_whole_entries(self):
        entries = support.revoked_entries(crls["extensions"])
        revoked = CRL(crls["extensions"]).build_revoked_dict()
        self.assertEqual(revoked[b"\x03"], entries[0][1])
        self.assertIn(b"\x06\x03\x55\x1d\x15", revoked[b"\x03"])  # reasonCode
        self.assertEqual(revoked[b"\x04"], entries[1][1])
        # 255 is INTEGER 00 FF in the entry, key without the zero octet.
        self.assertIn(b"\x02\x02\x00\xff", CRL(crls["small"]).build_revoked_dict()[b"\xff"])

    def test_empty_revoked_list(self):
        crl = CRL(support.with_empty_revoked_list(crls["none"]))
        self.assertEqual(crl.get_revoked_num(), 0)
        self.assertEqual(crl.build_revoked_dict(), {})

    def test_many_entries(self):
        crl = CRL(crls["random"])
        revoked = crl.build_revoked_dict()
        self.assertEqual(crl.get_revoked_num(), 2000)
        self.assertEqual(revoked, support.expected_revoked_dict(crls["random"]))
        self.assertEqual(list(revoked), list(support.expected_revoked_dict(crls["random"])))

    def test_fresh_dict_every_call(self):
        crl = CRL(crls["small"])
        first = crl.build_revoked_dict()
        first.clear()
        second = crl.build_revoked_dict()
        self.assertIsNot(first, second)
        self.assertEqual(second, crl.build_revoked_dict())
        self.assertEqual(len(second), 3)

    def test_input_is_not_kept(self):
        data = bytearray(crls["small"])
        crl = CRL(data)
        expected = crl.build_revoked_dict()
        data[:] = b"\x00" * len(data)
        del data
        self.assertEqual(crl.build_revoked_dict(), expected)

    def test_method_argument_errors(self):
        crl = CRL(crls["small"])
        for name in ("get_revoked_num", "build_revoked_dict", "__reduce__"):
            method = getattr(crl, name)
            with self.subTest(name):
                with self.assertRaises(TypeError) as caught:
                    method(1)
                self.assertEqual(str(caught.exception), name + "() takes exactly 0 positional arguments (1 given)")
                with self.assertRaises(TypeError) as caught:
                    method(x=1)
                self.assertEqual(str(caught.exception), name + "() got an unexpected keyword argument 'x'")


class PicklingTest(unittest.TestCase):
    def test_every_route_is_refused(self):
        crl = CRL(crls["small"])

        class Sub(CRL):
            pass

        routes = {"copy": copy.copy, "deepcopy": copy.deepcopy, "__reduce__": lambda c: c.__reduce__()}
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            routes["pickle %d" % protocol] = lambda c, p=protocol: pickle.dumps(c, p)
        routes["__setstate__"] = lambda c: c.__setstate__(None)
        routes["__setstate__ keyword"] = lambda c: c.__setstate__(state=None)
        for name, route in routes.items():
            for obj in (crl, Sub(crls["small"])):
                with self.subTest(name, type=type(obj).__name__):
                    with self.assertRaises(TypeError) as caught:
                        route(obj)
                    self.assertEqual(str(caught.exception), PICKLE_REFUSAL)

    def test_setstate_arguments(self):
        crl = CRL(crls["small"])
        with self.assertRaises(TypeError) as caught:
            crl.__setstate__()
        self.assertEqual(str(caught.exception), "__setstate__() takes exactly 1 positional argument (0 given)")
        with self.assertRaises(TypeError) as caught:
            crl.__setstate__(1, 2)
        self.assertEqual(str(caught.exception), "__setstate__() takes exactly 1 positional argument (2 given)")
        with self.assertRaises(TypeError) as caught:
            crl.__setstate__(None, state=None)
        self.assertEqual(str(caught.exception), "__setstate__() got multiple values for keyword argument 'state'")


class TypeTest(unittest.TestCase):
    def test_type_surface(self):
        crl = CRL(crls["small"])
        self.assertEqual(CRL.__module__, "quess.speedups.speedups")
        self.assertEqual(CRL.__name__, "CRL")
        self.assertEqual(CRL.__qualname__, "CRL")
        self.assertIsNone(CRL.__doc__)
        for name in ("get_revoked_num", "build_revoked_dict", "__reduce__", "__setstate__"):
            self.assertIsNone(getattr(CRL, name).__doc__)
            self.assertIn(name, CRL.__dict__)
        self.assertIs(CRL.__init__, object.__init__)
        self.assertFalse(gc.is_tracked(crl))
        with self.assertRaises(AttributeError):
            crl.attribute = 1
        with self.assertRaises(TypeError):
            weakref.ref(crl)

    def test_subclass(self):
        class Sub(CRL):
            def __init__(self, data, extra=None):
                self.extra = extra

        sub = Sub(crls["small"])
        self.assertEqual((sub.extra, sub.get_revoked_num()), (None, 3))
        self.assertEqual(sub.build_revoked_dict(), CRL(crls["small"]).build_revoked_dict())
        # The base's creation takes exactly `data`, whatever __init__ accepts.
        with self.assertRaisesRegex(TypeError, r"^__cinit__\(\) got an unexpected keyword argument 'extra'$"):
            Sub(crls["small"], extra=5)

    def test_subclass_finaliser_runs_once_and_may_resurrect(self):
        calls = []
        survivors = []

        class Finalised(CRL):
            def __del__(self):
                calls.append(self.get_revoked_num())

        class Slotted(CRL):
            __slots__ = ()

            def __del__(self):
                calls.append(self.get_revoked_num())

        class Resurrecting(CRL):
            def __del__(self):
                survivors.append(self)

        for cls in (Finalised, Slotted):
            with self.subTest(cls.__name__):
                calls.clear()
                obj = cls(crls["small"])
                del obj
                gc.collect()
                self.assertEqual(calls, [3])

        obj = Resurrecting(crls["small"])
        del obj
        gc.collect()
        self.assertEqual(len(survivors), 1)
        self.assertEqual(survivors[0].build_revoked_dict(), CRL(crls["small"]).build_revoked_dict())
        survivors.clear()

    def test_abstract_subclass_is_refused(self):
        import abc

        class Abstract(CRL, metaclass=abc.ABCMeta):
            @abc.abstractmethod
            def method(self):
                pass

        with self.assertRaisesRegex(TypeError, "abstract"):
            Abstract(crls["small"])


if __name__ == "__main__":
    unittest.main()
