// Certificates for tests, made with OpenSSL: self-signed, an EC P-256 key
// each, DER-encoded.
#pragma once

#include <optional>
#include <string>

namespace testcerts {

struct CertSpec {
    std::string common_name = "pellomar test";
    // The basic-constraints extension: absent, CA clear, or CA set (with a
    // path length when given).
    enum class Constraints { none, end_entity, ca } constraints = Constraints::none;
    std::optional<long> path_length;
    // Raw value bytes of a "2.5.29.19" extension, in place of a decodable one.
    std::optional<std::string> raw_basic_constraints;
};

// A fresh certificate (a new key and serial each call); empty on failure.
std::string make_certificate(const CertSpec& spec);

// A self-signed end-entity certificate with that common name.
std::string make_end_entity(const std::string& common_name);

// The DER bytes as a PEM "CERTIFICATE" block.
std::string der_to_pem(const std::string& der);

}  // namespace testcerts
