// pellomar-certs: the current user's personal store for people and tests,
// over cert_store.h on both targets.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// Exit statuses.
constexpr int kCertsOk = 0;
constexpr int kCertsFailed = 1;
constexpr int kCertsUsage = 2;

struct ImportLink {
    std::optional<std::string> provider;
    std::optional<std::string> container;
    unsigned key_spec = 1;
};

// One line per certificate: thumbprint, key spec, provider, container,
// subject, issuer, serial number and end of validity, separated by tabs, "-"
// for what the link does not have (a provider or container named "-" is
// written "\"-\""). With a provider, only the certificates whose link names
// exactly it.
int certs_list(const std::optional<std::string>& provider, std::FILE* out);

// Adds the certificate in bytes (DER, or the first PEM "CERTIFICATE" block),
// replacing the same certificate, with the link when given; prints its line.
int certs_import(const std::string& name, std::string_view bytes, const std::optional<ImportLink>& link,
                 std::FILE* out);

// Deletes the certificate with that thumbprint (any case).
int certs_delete(const std::string& thumbprint);

// Removes what runs of pellomar that died left in the store: the
// certificates that their markers name, where still linked to the marker's
// provider, and a stale export socket. Touches nothing while a pellomar
// holds the store's owner lock.
int certs_clean(std::FILE* out);

// The DER bytes of a certificate file: the first PEM "CERTIFICATE" block
// decoded, or the bytes as they are when they have none; nullopt when the
// PEM block is broken.
std::optional<std::string> certificate_bytes(std::string_view file);
