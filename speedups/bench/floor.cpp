// crl_floor: the least work that CRL(data) and build_revoked_dict() can do.
//
// Runs inside an embedded interpreter of the Python that the module is built
// for and does, with no module, type or argument handling around it, the same
// OpenSSL calls per entry and the same Python objects as the speedups module:
// parse with a memory BIO and d2i_X509_CRL_bio; for each revoked entry
// i2d_X509_REVOKED, the serial number's BIGNUM and big-endian buffer, two
// bytes objects and one dict insertion.
//
//   crl_floor FILE REPS   medians of both steps, each timed alternately with
//                         CRL(data) and build_revoked_dict() of the module
//                         (imported from PYTHONPATH) in the same process, as JSON
//   crl_floor --once FILE one parse and one dict, then peak RSS, as JSON

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

[[noreturn]] static void fail(const char* what)
{
    std::fprintf(stderr, "crl_floor: %s\n", what);
    std::exit(1);
}

// Kept out of line so that instruction counts can be taken per function.
__attribute__((noinline)) X509_CRL* floor_parse(const std::vector<unsigned char>& data, BIO** bio)
{
    *bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    return d2i_X509_CRL_bio(*bio, nullptr);
}

__attribute__((noinline)) PyObject* floor_build_dict(X509_CRL* crl)
{
    PyObject* ret = PyDict_New();
    STACK_OF(X509_REVOKED)* revoked_list = X509_CRL_get_REVOKED(crl);
    const int count = sk_X509_REVOKED_num(revoked_list);
    for (int i = 0; i < count; ++i) {
        X509_REVOKED* revoked = sk_X509_REVOKED_value(revoked_list, i);
        unsigned char* der = nullptr;
        const int der_length = i2d_X509_REVOKED(revoked, &der);
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_REVOKED_get0_serialNumber(revoked), nullptr);
        const int raw_length = (BN_num_bits(bn) + 7) / 8;
        unsigned char* raw = static_cast<unsigned char*>(OPENSSL_malloc(raw_length));
        BN_bn2bin(bn, raw);
        PyObject* value = PyBytes_FromStringAndSize(reinterpret_cast<char*>(der), der_length);
        PyObject* key = PyBytes_FromStringAndSize(reinterpret_cast<char*>(raw), raw_length);
        if (der_length < 0 || !raw || !value || !key || PyDict_SetItem(ret, key, value) < 0) {
            fail("an entry failed");
        }
        Py_DECREF(key);
        Py_DECREF(value);
        BN_free(bn);
        OPENSSL_free(raw);
        OPENSSL_free(der);
    }
    return ret;
}

static std::vector<unsigned char> read_file(const char* path)
{
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        fail("cannot read the CRL");
    }
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

static double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char** argv)
{
    const bool once = argc == 3 && std::strcmp(argv[1], "--once") == 0;
    if (!once && argc != 3) {
        std::fprintf(stderr, "usage: crl_floor FILE REPS | crl_floor --once FILE\n");
        return 2;
    }
    Py_Initialize();
    const std::vector<unsigned char> data = read_file(once ? argv[2] : argv[1]);

    if (once) {
        BIO* bio = nullptr;
        X509_CRL* crl = floor_parse(data, &bio);
        if (!crl) {
            fail("cannot parse the CRL");
        }
        PyObject* revoked = floor_build_dict(crl);
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("{\"entries\": %zd, \"maxrss_kb\": %ld}\n", PyDict_Size(revoked), usage.ru_maxrss);
        Py_DECREF(revoked);
        X509_CRL_free(crl);
        BIO_free(bio);
        return Py_FinalizeEx() < 0 ? 1 : 0;
    }

    const int reps = std::atoi(argv[2]);
    PyObject* module = PyImport_ImportModule("quess.speedups.speedups");
    PyObject* crl_type = module ? PyObject_GetAttrString(module, "CRL") : nullptr;
    PyObject* method_name = PyUnicode_FromString("build_revoked_dict");
    PyObject* py_data =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
    if (!crl_type || !method_name || !py_data) {
        PyErr_Print();
        fail("cannot import quess.speedups.speedups");
    }
    std::vector<double> parse_times;
    std::vector<double> dict_times;
    std::vector<double> module_parse_times;
    std::vector<double> module_dict_times;
    for (int rep = 0; rep <= reps; ++rep) {  // the first round warms up
        BIO* bio = nullptr;
        double start = now();
        X509_CRL* crl = floor_parse(data, &bio);
        double parsed = now();
        if (!crl) {
            fail("cannot parse the CRL");
        }
        PyObject* revoked = floor_build_dict(crl);
        double built = now();
        Py_DECREF(revoked);
        X509_CRL_free(crl);
        BIO_free(bio);
        if (rep > 0) {
            parse_times.push_back(parsed - start);
            dict_times.push_back(built - parsed);
        }

        start = now();
        PyObject* module_crl = PyObject_CallOneArg(crl_type, py_data);
        parsed = now();
        PyObject* module_revoked = module_crl ? PyObject_CallMethodNoArgs(module_crl, method_name) : nullptr;
        built = now();
        if (!module_revoked) {
            PyErr_Print();
            fail("the module failed");
        }
        Py_DECREF(module_revoked);
        Py_DECREF(module_crl);
        if (rep > 0) {
            module_parse_times.push_back(parsed - start);
            module_dict_times.push_back(built - parsed);
        }
    }
    std::printf("{\"parse\": %.9f, \"dict\": %.9f, \"module_parse\": %.9f, \"module_dict\": %.9f}\n",
                median(parse_times), median(dict_times), median(module_parse_times), median(module_dict_times));
    Py_DECREF(py_data);
    Py_DECREF(method_name);
    Py_DECREF(crl_type);
    Py_DECREF(module);
    return Py_FinalizeEx() < 0 ? 1 : 0;
}
