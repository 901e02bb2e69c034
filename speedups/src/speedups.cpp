// quess.speedups.speedups: fast access to the revoked entries of a DER CRL.
//
// The module parses one DER-encoded certificate revocation list with OpenSSL
// and gives Python code the number of revoked entries and a dictionary from
// each revoked serial number to the DER encoding of its entry.  Everything
// lives in process-wide storage; the module may be loaded into one
// interpreter per process only.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

constexpr const char kModuleName[] = "quess.speedups.speedups";
constexpr const char kPickleRefusal[] = "no default __reduce__ due to non-trivial __cinit__";

// ---------------------------------------------------------------------------
// Guards

struct PyDecRef {
    void operator()(PyObject* object) const noexcept { Py_DECREF(object); }
};

// An owned Python reference.
using PyRef = std::unique_ptr<PyObject, PyDecRef>;

// Holds the pending Python exception aside while it lives and raises it again,
// unchanged, when it goes.
class HeldException {
public:
    HeldException() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~HeldException() { PyErr_Restore(type_, value_, traceback_); }
    HeldException(const HeldException&) = delete;
    HeldException& operator=(const HeldException&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

template <typename Function>
PyCFunction as_cfunction(Function* function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// ---------------------------------------------------------------------------
// Process-wide state

PyObject* g_module = nullptr;       // the one module object, from its execution step on
PyObject* g_module_dict = nullptr;  // its namespace, borrowed from g_module
PyObject* g_builtins = nullptr;     // the built-ins module
PyObject* g_builtin_super = nullptr;
int64_t g_interpreter_id = -1;  // the interpreter that first created the module

// Looks a name up as Python code of this module would: in the module
// namespace, then among the built-ins.  New reference; NameError when the name
// is bound in neither.
PyObject* lookup_global(const char* name)
{
    PyRef key(PyUnicode_FromString(name));
    if (!key) {
        return nullptr;
    }
    for (PyObject* namespace_dict : {g_module_dict, g_builtins ? PyModule_GetDict(g_builtins) : nullptr}) {
        if (!namespace_dict) {
            continue;
        }
        PyObject* value = PyDict_GetItemWithError(namespace_dict, key.get());
        if (value) {
            return Py_NewRef(value);
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Argument binding
//
// Every callable of the module takes only required parameters, each of which
// may be passed by position or by keyword.

struct Signature {
    const char* function;
    const char* const* names;
    Py_ssize_t count;
};

void raise_argument_count(const Signature& signature, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", signature.function,
                 "exactly", signature.count, signature.count == 1 ? "" : "s", given);
}

int bind_keyword(const Signature& signature, Py_ssize_t nargs, PyObject* key, PyObject* value, PyObject** bound)
{
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", signature.function);
        return -1;
    }
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, signature.names[i]) == 0) {
            if (i < nargs) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", signature.function,
                             key);
                return -1;
            }
            bound[i] = value;
            return 0;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.function, key);
    return -1;
}

int check_all_bound(const Signature& signature, Py_ssize_t nargs, PyObject* const* bound)
{
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        if (!bound[i]) {
            raise_argument_count(signature, nargs);
            return -1;
        }
    }
    return 0;
}

// Binds the arguments of a call made with a tuple and a keyword dict; the
// bound objects are borrowed from the call.
int bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** bound)
{
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs > signature.count) {
        raise_argument_count(signature, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = PyTuple_GET_ITEM(args, i);
    }
    if (kwargs) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (bind_keyword(signature, nargs, key, value, bound) < 0) {
                return -1;
            }
        }
    }
    return check_all_bound(signature, nargs, bound);
}

// Binds the arguments of a vectorcall.
int bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject** bound)
{
    if (nargs > signature.count) {
        raise_argument_count(signature, nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        bound[i] = args[i];
    }
    if (kwnames) {
        const Py_ssize_t nkwargs = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkwargs; ++i) {
            if (bind_keyword(signature, nargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], bound) < 0) {
                return -1;
            }
        }
    }
    return check_all_bound(signature, nargs, bound);
}

// ---------------------------------------------------------------------------
// OpenSSL errors

// Raises `instance` as the `raise` statement would.
void raise_instance(PyObject* instance)
{
    if (PyExceptionInstance_Check(instance)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

// Turns the oldest error of this thread's OpenSSL error queue into an
// OPENSSLError(code, message) and raises it.  Always leaves an exception set
// and returns null.
PyObject* raise_last_openssl()
{
    const unsigned long code = ERR_get_error();
    PyRef error_class(lookup_global("OPENSSLError"));
    if (!error_class) {
        return nullptr;
    }
    PyRef py_code(PyLong_FromUnsignedLong(code));
    if (!py_code) {
        return nullptr;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    PyRef message(PyBytes_FromString(text));
    if (!message) {
        return nullptr;
    }
    PyRef error(PyObject_CallFunctionObjArgs(error_class.get(), py_code.get(), message.get(), nullptr));
    if (!error) {
        return nullptr;
    }
    raise_instance(error.get());
    return nullptr;
}

// OPENSSLError.__init__(self, code, message)
constexpr const char* kInitParameters[] = {"self", "code", "message"};
constexpr Signature kInitSignature{"__init__", kInitParameters, 3};

PyObject* openssl_error_init(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject* bound[3] = {};
    if (bind_arguments(kInitSignature, args, kwargs, bound) < 0) {
        return nullptr;
    }
    PyRef error_class(lookup_global("OPENSSLError"));
    if (!error_class) {
        return nullptr;
    }
    PyRef base(PyObject_CallFunctionObjArgs(g_builtin_super, error_class.get(), bound[0], nullptr));
    if (!base) {
        return nullptr;
    }
    PyRef base_init(PyObject_GetAttrString(base.get(), "__init__"));
    if (!base_init) {
        return nullptr;
    }
    PyRef result(PyObject_CallFunctionObjArgs(base_init.get(), bound[1], bound[2], nullptr));
    if (!result) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_openssl_error_init_def = {"__init__", as_cfunction(openssl_error_init), METH_VARARGS | METH_KEYWORDS,
                                        nullptr};

// Makes the OPENSSLError class the way a class statement would: a namespace
// holding __module__, __qualname__ and __init__, handed with the name and the
// bases to the metaclass.
PyObject* make_openssl_error()
{
    PyRef module_name(PyUnicode_FromString(kModuleName));
    if (!module_name) {
        return nullptr;
    }
    PyRef qualname(PyUnicode_FromString("OPENSSLError"));
    if (!qualname) {
        return nullptr;
    }
    PyRef function(PyCFunction_NewEx(&g_openssl_error_init_def, nullptr, module_name.get()));
    if (!function) {
        return nullptr;
    }
    // An instancemethod binds the instance as the first positional argument,
    // as for a function defined in a class body.
    PyRef method(PyInstanceMethod_New(function.get()));
    if (!method) {
        return nullptr;
    }
    PyRef class_namespace(PyDict_New());
    if (!class_namespace || PyDict_SetItemString(class_namespace.get(), "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(class_namespace.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(class_namespace.get(), "__init__", method.get()) < 0) {
        return nullptr;
    }
    PyRef bases(PyTuple_Pack(1, PyExc_Exception));
    if (!bases) {
        return nullptr;
    }
    return PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "OOO", qualname.get(), bases.get(),
                                 class_namespace.get());
}

// ---------------------------------------------------------------------------
// CRL

struct CRLObject {
    PyObject_HEAD BIO* bio;  // read-only memory BIO over the constructor's input; only freed after construction
    X509_CRL* crl;           // the parsed CRL; never null in a constructed object
};

CRLObject* as_crl(PyObject* object)
{
    return reinterpret_cast<CRLObject*>(object);
}

constexpr const char* kCinitParameters[] = {"data"};
constexpr Signature kCinitSignature{"__cinit__", kCinitParameters, 1};

// Parses the constructor's argument into `self`.  On failure the handles
// already stored are left for the deallocation to free.
int crl_construct(CRLObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* data = nullptr;
    if (bind_arguments(kCinitSignature, args, kwargs, &data) < 0) {
        return -1;
    }
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    const bool is_bytearray = PyByteArray_Check(data);
    if (!is_bytearray && PyBytes_AsStringAndSize(data, &buffer, &size) < 0) {
        return -1;
    }
    const Py_ssize_t length = PyObject_Length(data);
    if (length < 0) {
        return -1;
    }
    if (is_bytearray) {
        // Taken after len(): a subclass's __len__ may have resized the array.
        buffer = PyByteArray_AsString(data);
        size = PyByteArray_Size(data);
    }
    if (length > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "CRL data of %zd bytes is too large: at most %d bytes can be parsed", length,
                     INT_MAX);
        return -1;
    }
    if (length > size) {
        PyErr_Format(PyExc_ValueError, "len() of the CRL data (%zd) exceeds the size of its buffer (%zd)", length,
                     size);
        return -1;
    }
    self->bio = BIO_new_mem_buf(buffer, static_cast<int>(length));
    self->crl = self->bio ? d2i_X509_CRL_bio(self->bio, nullptr) : nullptr;
    if (!self->crl) {
        raise_last_openssl();
        return -1;
    }
    return 0;
}

PyObject* crl_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    PyRef object;
    if (!PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) {
        object.reset(type->tp_alloc(type, 0));
    } else {
        PyRef no_args(PyTuple_New(0));
        if (!no_args) {
            return nullptr;
        }
        object.reset(PyBaseObject_Type.tp_new(type, no_args.get(), nullptr));
    }
    if (!object) {
        return nullptr;
    }
    CRLObject* self = as_crl(object.get());
    self->bio = nullptr;
    self->crl = nullptr;
    if (crl_construct(self, args, kwargs) < 0) {
        return nullptr;
    }
    return object.release();
}

void crl_dealloc(PyObject* object)
{
    PyTypeObject* type = Py_TYPE(object);
    // A Python subclass's own deallocation has run its finaliser before it
    // gets here; only a type that deallocates through this function directly
    // still has it to run.
    if (type->tp_finalize && type->tp_dealloc == crl_dealloc &&
        !(PyType_IS_GC(type) && PyObject_GC_IsFinalized(object))) {
        if (PyObject_CallFinalizerFromDealloc(object) < 0) {
            return;  // brought back to life
        }
    }
    {
        const HeldException held;
        Py_SET_REFCNT(object, Py_REFCNT(object) + 1);
        CRLObject* self = as_crl(object);
        X509_CRL_free(self->crl);
        BIO_free(self->bio);
        Py_SET_REFCNT(object, Py_REFCNT(object) - 1);
    }
    type->tp_free(object);
}

constexpr Signature kGetRevokedNumSignature{"get_revoked_num", nullptr, 0};
constexpr Signature kBuildRevokedDictSignature{"build_revoked_dict", nullptr, 0};
constexpr Signature kReduceSignature{"__reduce__", nullptr, 0};
constexpr const char* kSetstateParameters[] = {"state"};
constexpr Signature kSetstateSignature{"__setstate__", kSetstateParameters, 1};

PyObject* crl_get_revoked_num(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    if (bind_fastcall(kGetRevokedNumSignature, args, nargs, kwnames, nullptr) < 0) {
        return nullptr;
    }
    return PyLong_FromLong(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(as_crl(self)->crl)));
}

// The OpenSSL allocations made for one revoked entry, freed BIGNUM first.
struct EntryScratch {
    unsigned char* der_revoked = nullptr;
    BIGNUM* bn_serial_number = nullptr;
    unsigned char* raw_serial_number = nullptr;

    EntryScratch() = default;
    EntryScratch(const EntryScratch&) = delete;
    EntryScratch& operator=(const EntryScratch&) = delete;
    ~EntryScratch() { free_all(); }

    void free_all() noexcept
    {
        BN_free(bn_serial_number);
        bn_serial_number = nullptr;
        OPENSSL_free(raw_serial_number);
        raw_serial_number = nullptr;
        OPENSSL_free(der_revoked);
        der_revoked = nullptr;
    }
};

// Enters one revoked entry into `ret`: its serial number's magnitude, big-endian
// and of minimal length, maps to the entry's DER encoding.
int add_revoked_entry(PyObject* ret, X509_REVOKED* revoked, EntryScratch& scratch)
{
    const int der_revoked_length = i2d_X509_REVOKED(revoked, &scratch.der_revoked);
    if (der_revoked_length < 0) {
        raise_last_openssl();
        return -1;
    }
    const ASN1_INTEGER* asn1_serial_number = X509_REVOKED_get0_serialNumber(revoked);
    if (!asn1_serial_number) {
        raise_last_openssl();
        return -1;
    }
    scratch.bn_serial_number = ASN1_INTEGER_to_BN(asn1_serial_number, nullptr);
    if (!scratch.bn_serial_number) {
        raise_last_openssl();
        return -1;
    }
    const int raw_serial_number_length = (BN_num_bits(scratch.bn_serial_number) + 7) / 8;
    // Serial number zero has an empty magnitude: it is entered under b''.
    if (raw_serial_number_length > 0) {
        scratch.raw_serial_number = static_cast<unsigned char*>(OPENSSL_malloc(raw_serial_number_length));
        if (!scratch.raw_serial_number) {
            raise_last_openssl();
            return -1;
        }
        BN_bn2bin(scratch.bn_serial_number, scratch.raw_serial_number);
    }
    PyRef value(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(scratch.der_revoked), der_revoked_length));
    if (!value) {
        return -1;
    }
    PyRef key(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(scratch.raw_serial_number), raw_serial_number_length));
    if (!key) {
        return -1;
    }
    return PyDict_SetItem(ret, key.get(), value.get());
}

PyObject* crl_build_revoked_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    if (bind_fastcall(kBuildRevokedDictSignature, args, nargs, kwnames, nullptr) < 0) {
        return nullptr;
    }
    PyRef ret(PyDict_New());
    if (!ret) {
        return nullptr;
    }
    STACK_OF(X509_REVOKED)* sk_revoked = X509_CRL_get_REVOKED(as_crl(self)->crl);
    const int n_revoked = sk_X509_REVOKED_num(sk_revoked);
    for (int i = 0; i < n_revoked; ++i) {
        EntryScratch scratch;
        if (add_revoked_entry(ret.get(), sk_X509_REVOKED_value(sk_revoked, i), scratch) < 0) {
            const HeldException held;
            scratch.free_all();
            return nullptr;
        }
    }
    return ret.release();
}

PyObject* crl_reduce(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    if (bind_fastcall(kReduceSignature, args, nargs, kwnames, nullptr) < 0) {
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, kPickleRefusal);
    return nullptr;
}

PyObject* crl_setstate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    PyObject* state = nullptr;
    if (bind_fastcall(kSetstateSignature, args, nargs, kwnames, &state) < 0) {
        return nullptr;
    }
    PyErr_SetString(PyExc_TypeError, kPickleRefusal);
    return nullptr;
}

PyMethodDef g_pickling_methods[] = {
    {"__reduce__", as_cfunction(crl_reduce), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__", as_cfunction(crl_setstate), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_crl_methods[] = {
    {"get_revoked_num", as_cfunction(crl_get_revoked_num), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"build_revoked_dict", as_cfunction(crl_build_revoked_dict), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The CRL type: a static type object, made ready at import.
PyTypeObject make_crl_type()
{
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "quess.speedups.speedups.CRL";
    type.tp_basicsize = sizeof(CRLObject);
    type.tp_dealloc = crl_dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    type.tp_new = crl_new;
    return type;
}

PyTypeObject g_crl_type = make_crl_type();

// Puts method descriptors for `methods` into the dictionary of a ready type.
int add_methods(PyTypeObject* type, PyMethodDef* methods)
{
    for (PyMethodDef* method = methods; method->ml_name; ++method) {
        PyRef descriptor(PyDescr_NewMethod(type, method));
        if (!descriptor || PyDict_SetItemString(type->tp_dict, method->ml_name, descriptor.get()) < 0) {
            return -1;
        }
    }
    PyType_Modified(type);
    return 0;
}

// ---------------------------------------------------------------------------
// Module

// Warns when the running interpreter is not the one the module was compiled for.
int check_runtime_version()
{
    int major = 0;
    int minor = 0;
    std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor);
}

// Copies the import spec's attribute `from` into the module namespace as `to`.
// A spec without the attribute skips it, as does None where `skip_none` is set.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* from, const char* to, bool skip_none)
{
    PyRef value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(module_dict, to, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*)
{
    const int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        return nullptr;
    }
    if (g_interpreter_id == -1) {
        g_interpreter_id = interpreter_id;
    } else if (g_interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (g_module) {
        return Py_NewRef(g_module);
    }
    PyRef name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    PyRef module(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject* module_dict = PyModule_GetDict(module.get());
    if (copy_spec_attribute(spec, module_dict, "loader", "__loader__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "origin", "__file__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "parent", "__package__", false) < 0 ||
        copy_spec_attribute(spec, module_dict, "submodule_search_locations", "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// Fills the namespace of the module being executed (g_module).
int init_module(PyObject* module_dict)
{
    Py_XSETREF(g_builtins, PyImport_ImportModule("builtins"));
    if (!g_builtins || PyDict_SetItemString(module_dict, "__builtins__", g_builtins) < 0) {
        return -1;
    }
    if (check_runtime_version() < 0) {
        return -1;
    }

    PyObject* modules = PyImport_GetModuleDict();
    PyRef full_name(PyUnicode_FromString(kModuleName));
    if (!full_name) {
        return -1;
    }
    if (!PyDict_GetItemWithError(modules, full_name.get())) {
        if (PyErr_Occurred() || PyDict_SetItem(modules, full_name.get(), g_module) < 0) {
            return -1;
        }
    }

    PyRef super_name(PyUnicode_FromString("super"));
    if (!super_name) {
        return -1;
    }
    PyObject* builtin_super = PyDict_GetItemWithError(PyModule_GetDict(g_builtins), super_name.get());
    if (!builtin_super) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", super_name.get());
        }
        return -1;
    }
    Py_XSETREF(g_builtin_super, Py_NewRef(builtin_super));

    if (PyType_Ready(&g_crl_type) < 0 ||
        PyDict_SetItemString(module_dict, "CRL", reinterpret_cast<PyObject*>(&g_crl_type)) < 0 ||
        add_methods(&g_crl_type, g_pickling_methods) < 0) {
        return -1;
    }

    PyRef openssl_error(make_openssl_error());
    if (!openssl_error || PyDict_SetItemString(module_dict, "OPENSSLError", openssl_error.get()) < 0) {
        return -1;
    }

    if (add_methods(&g_crl_type, g_crl_methods) < 0) {
        return -1;
    }

    PyRef doctests(PyDict_New());
    if (!doctests || PyDict_SetItemString(module_dict, "__test__", doctests.get()) < 0) {
        return -1;
    }
    return 0;
}

int module_exec(PyObject* module)
{
    if (g_module) {
        if (g_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'speedups' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    g_module = Py_NewRef(module);
    g_module_dict = PyModule_GetDict(module);
    if (!g_module_dict || init_module(g_module_dict) < 0) {
        // Forget the module so that a later import starts afresh.
        g_module_dict = nullptr;
        Py_CLEAR(g_module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot g_module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef make_module_def()
{
    PyModuleDef def{};
    Py_SET_REFCNT(&def.m_base.ob_base, 1);
    def.m_name = "speedups";
    def.m_size = 0;
    def.m_slots = g_module_slots;
    return def;
}

PyModuleDef g_module_def = make_module_def();

}  // namespace

PyMODINIT_FUNC PyInit_speedups()
{
    return PyModuleDef_Init(&g_module_def);
}
