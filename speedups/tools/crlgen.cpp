// crlgen: writes a signed CRL with the revoked entries given on the command
// line, for the tests, the fuzzer's seeds and the benchmark.
//
//   crlgen [-o FILE] [--pem] [--random N [--seed S]] [ENTRY...]
//
// ENTRY is SERIAL or SERIAL/REASON.  SERIAL is decimal or 0x-prefixed hex,
// optionally negative; REASON adds a reasonCode extension with that value.
// Entries are written in the order given, duplicates included.  --random
// appends N entries with random positive serial numbers of 16 to 20 octets,
// every second one with a reasonCode.  Without entries the CRL has no revoked
// list at all.  The CRL is signed with a freshly generated P-256 key.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const noexcept { Free(object); }
};

using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using EnumeratedPtr = std::unique_ptr<ASN1_ENUMERATED, Deleter<ASN1_ENUMERATED, ASN1_ENUMERATED_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
using RevokedPtr = std::unique_ptr<X509_REVOKED, Deleter<X509_REVOKED, X509_REVOKED_free>>;
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "crlgen: %s\n", what);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

constexpr time_t kRevocationTime = 1700000000;  // 2023-11-14
constexpr time_t kThisUpdate = 1704067200;      // 2024-01-01
constexpr time_t kNextUpdate = 1735689600;      // 2025-01-01

class CrlBuilder {
public:
    CrlBuilder() : crl_(X509_CRL_new()), revocation_date_(ASN1_TIME_set(nullptr, kRevocationTime))
    {
        if (!crl_ || !revocation_date_) {
            fail("out of memory");
        }
    }

    // Appends an entry; takes ownership of `serial`.
    void add(IntegerPtr serial, int reason)
    {
        RevokedPtr revoked(X509_REVOKED_new());
        if (!revoked || !X509_REVOKED_set_serialNumber(revoked.get(), serial.get()) ||
            !X509_REVOKED_set_revocationDate(revoked.get(), revocation_date_.get())) {
            fail("cannot make a revoked entry");
        }
        if (reason >= 0) {
            EnumeratedPtr code(ASN1_ENUMERATED_new());
            if (!code || !ASN1_ENUMERATED_set(code.get(), reason) ||
                !X509_REVOKED_add1_ext_i2d(revoked.get(), NID_crl_reason, code.get(), 0, 0)) {
                fail("cannot add a reasonCode");
            }
        }
        if (!X509_CRL_add0_revoked(crl_.get(), revoked.get())) {
            fail("cannot add a revoked entry");
        }
        static_cast<void>(revoked.release());  // the CRL owns it now
    }

    X509_CRL* sign()
    {
        NamePtr issuer(X509_NAME_new());
        TimePtr this_update(ASN1_TIME_set(nullptr, kThisUpdate));
        TimePtr next_update(ASN1_TIME_set(nullptr, kNextUpdate));
        KeyPtr key(EVP_EC_gen("P-256"));
        if (!issuer || !this_update || !next_update || !key ||
            !X509_NAME_add_entry_by_txt(issuer.get(), "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("crlgen test CA"), -1, -1, 0) ||
            !X509_CRL_set_version(crl_.get(), X509_CRL_VERSION_2) ||
            !X509_CRL_set_issuer_name(crl_.get(), issuer.get()) ||
            !X509_CRL_set1_lastUpdate(crl_.get(), this_update.get()) ||
            !X509_CRL_set1_nextUpdate(crl_.get(), next_update.get()) ||
            !X509_CRL_sign(crl_.get(), key.get(), EVP_sha256())) {
            fail("cannot sign the CRL");
        }
        return crl_.get();
    }

private:
    CrlPtr crl_;
    TimePtr revocation_date_;
};

IntegerPtr parse_serial(const std::string& text)
{
    BIGNUM* parsed = nullptr;
    if (!BN_asc2bn(&parsed, text.c_str())) {
        fail(("bad serial number: " + text).c_str());
    }
    BignumPtr bn(parsed);
    IntegerPtr serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    if (!serial) {
        fail("cannot convert a serial number");
    }
    return serial;
}

void add_entry(CrlBuilder& builder, const std::string& entry)
{
    const auto slash = entry.find('/');
    int reason = -1;
    if (slash != std::string::npos) {
        reason = std::atoi(entry.c_str() + slash + 1);
    }
    builder.add(parse_serial(entry.substr(0, slash)), reason);
}

void add_random_entries(CrlBuilder& builder, long count, unsigned long seed)
{
    std::mt19937_64 random(seed);
    unsigned char octets[20];
    for (long i = 0; i < count; ++i) {
        const int length = 16 + static_cast<int>(random() % 5);
        for (int j = 0; j < length; ++j) {
            octets[j] = static_cast<unsigned char>(random());
        }
        octets[0] = static_cast<unsigned char>(1 + octets[0] % 0x7f);  // positive, and no octet to spare
        BignumPtr bn(BN_bin2bn(octets, length, nullptr));
        IntegerPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
        if (!serial) {
            fail("cannot make a random serial number");
        }
        builder.add(std::move(serial), i % 2 ? 1 : -1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const char* output = nullptr;
    bool pem = false;
    long random_count = 0;
    unsigned long seed = 1;
    std::vector<std::string> entries;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (arg == "--pem") {
            pem = true;
        } else if (arg == "--random" && i + 1 < argc) {
            random_count = std::atol(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--") {
            entries.insert(entries.end(), argv + i + 1, argv + argc);
            break;
        } else if (!arg.empty() && arg[0] == '-' && (arg.size() < 2 || !std::isdigit(arg[1]))) {
            std::fprintf(stderr, "usage: crlgen [-o FILE] [--pem] [--random N [--seed S]] [ENTRY...]\n");
            return 2;
        } else {
            entries.push_back(arg);
        }
    }

    CrlBuilder builder;
    for (const auto& entry : entries) {
        add_entry(builder, entry);
    }
    add_random_entries(builder, random_count, seed);
    X509_CRL* crl = builder.sign();

    BioPtr out(output ? BIO_new_file(output, "wb") : BIO_new_fp(stdout, BIO_NOCLOSE));
    if (!out) {
        fail("cannot open the output");
    }
    if (!(pem ? PEM_write_bio_X509_CRL(out.get(), crl) : i2d_X509_CRL_bio(out.get(), crl)) ||
        BIO_flush(out.get()) != 1) {
        fail("cannot write the CRL");
    }
    return 0;
}
