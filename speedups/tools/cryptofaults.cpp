// cryptofaults: the Python 3.10 interpreter with OpenSSL's allocator
// instrumented, for the failure-path tests of the speedups module.
//
// It installs its own OpenSSL memory functions before anything else runs,
// then starts the ordinary interpreter main with the built-in module
// _cryptofaults:
//
//   live()            number of blocks currently allocated through OpenSSL
//   fail_after(n)     let n further OpenSSL allocations succeed, fail the next
//                     one, then go back to normal; -1 disarms
//   armed()           whether an armed failure is still to come
//   clear_errors()    empty this thread's OpenSSL error queue
//   peek_error()      the oldest queued error code without removing it, or 0

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace {

long g_live = 0;
long g_countdown = -1;

bool should_fail()
{
    if (g_countdown < 0) {
        return false;
    }
    if (g_countdown == 0) {
        g_countdown = -1;
        return true;
    }
    --g_countdown;
    return false;
}

void* counted_malloc(size_t size, const char*, int)
{
    if (should_fail()) {
        return nullptr;
    }
    void* block = std::malloc(size);
    if (block) {
        ++g_live;
    }
    return block;
}

void counted_free(void* block, const char*, int)
{
    if (block) {
        --g_live;
        std::free(block);
    }
}

void* counted_realloc(void* block, size_t size, const char* file, int line)
{
    if (!block) {
        return counted_malloc(size, file, line);
    }
    if (size == 0) {
        counted_free(block, file, line);
        return nullptr;
    }
    if (should_fail()) {
        return nullptr;
    }
    return std::realloc(block, size);
}

PyObject* faults_live(PyObject*, PyObject*)
{
    return PyLong_FromLong(g_live);
}

PyObject* faults_fail_after(PyObject*, PyObject* count)
{
    const long value = PyLong_AsLong(count);
    if (value == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    g_countdown = value;
    Py_RETURN_NONE;
}

PyObject* faults_armed(PyObject*, PyObject*)
{
    return PyBool_FromLong(g_countdown >= 0);
}

PyObject* faults_clear_errors(PyObject*, PyObject*)
{
    ERR_clear_error();
    Py_RETURN_NONE;
}

PyObject* faults_peek_error(PyObject*, PyObject*)
{
    return PyLong_FromUnsignedLong(ERR_peek_error());
}

PyMethodDef g_methods[] = {
    {"live", faults_live, METH_NOARGS, nullptr},
    {"fail_after", faults_fail_after, METH_O, nullptr},
    {"armed", faults_armed, METH_NOARGS, nullptr},
    {"clear_errors", faults_clear_errors, METH_NOARGS, nullptr},
    {"peek_error", faults_peek_error, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef make_module_def()
{
    PyModuleDef def{};
    Py_SET_REFCNT(&def.m_base.ob_base, 1);
    def.m_name = "_cryptofaults";
    def.m_size = -1;
    def.m_methods = g_methods;
    return def;
}

PyModuleDef g_module_def = make_module_def();

PyObject* init_cryptofaults()
{
    return PyModule_Create(&g_module_def);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free)) {
        std::fprintf(stderr, "cryptofaults: OpenSSL allocated memory before its allocator could be replaced\n");
        return 1;
    }
    if (PyImport_AppendInittab("_cryptofaults", init_cryptofaults) < 0) {
        std::fprintf(stderr, "cryptofaults: cannot register _cryptofaults\n");
        return 1;
    }
    return Py_BytesMain(argc, argv);
}
