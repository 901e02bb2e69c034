// pellomar-certs: lists, imports and deletes in the current user's personal
// store over cert_store.h, for people and tests.
#include "tools/certs/certs.h"

#include <cstdint>
#include <vector>

#include "certprop/cert_store.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

// Closes the store at the end of the scope.
class OpenStore {
public:
    // A store equal to the default Store{} means that opening failed; the destructor then has
    // nothing to close.
    OpenStore() : store_(store::open_my_store()) {}
    ~OpenStore()
    {
        if (store_ != store::Store{}) {
            store::close_store(store_);
        }
    }
    OpenStore(const OpenStore&) = delete;
    OpenStore& operator=(const OpenStore&) = delete;
    store::Store get() const { return store_; }
    bool valid() const { return store_ != store::Store{}; }

private:
    store::Store store_;
};

// True means failure, already reported, so callers only have to return.
bool report_store_failure(const OpenStore& opened)
{
    if (opened.valid()) {
        return false;
    }
    std::fprintf(stderr, "pellomar-certs: the personal store does not open (error 0x%08X)\n",
                 static_cast<unsigned>(store::last_error()));
    return true;
}

// A column that a script can split at tabs: "-" for no text; a text that
// could be taken for that or for a quoted one, or that holds a control
// character, is written in double quotes with \" \\ and \xNN escapes.
std::string column(const std::optional<std::u16string>& text)
{
    if (!text) {
        return "-";
    }
    std::string plain = store::utf16_to_ansi(*text);
    // A lone backslash does not cause quoting: a\b is written as it is, while a text with a tab
    // between a and b becomes "a\x09b". Escapes therefore occur only in columns that start with a
    // quote.
    bool quote = plain == "-" || plain.starts_with('"');
    for (const char c : plain) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters.
        quote = quote || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    }
    if (!quote) {
        return plain;
    }
    std::string quoted = "\"";
    for (const char c : plain) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            // Backslash, x, two hex digits and the terminator.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The certificate's whole link, however large (people want to see it).
std::optional<store::KeyProvInfo> link_of(store::Cert cert)
{
    store::KeyProvInfo info;
    if (store::get_key_prov_info(cert, SIZE_MAX, &info) != store::LinkRead::found) {
        return std::nullopt;
    }
    return info;
}

void print_line(store::Cert cert, const std::optional<store::KeyProvInfo>& info, std::FILE* out)
{
    const std::string link =
        info ? std::to_string(info->key_spec) + "\t" + column(info->provider) + "\t" + column(info->container)
             : "-\t-\t-";
    // The first five columns stay as they were; more only ever come after them.
    // The names are printed in the ANSI code page, as the link's texts are.
    std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\n", store::thumbprint(cert).c_str(), link.c_str(),
                 platform::utf8_to_ansi(store::subject(cert)).c_str(),
                 platform::utf8_to_ansi(store::issuer(cert)).c_str(), store::serial_number(cert).c_str(),
                 store::not_after(cert).c_str());
}

// The value from 0 to 63 of a base64 digit, or -1 for other characters: 'a' gives 26 and '0' gives
// 52.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Base64 with white space anywhere and '=' padding only at the end.
std::optional<std::string> decode_base64(std::string_view text)
{
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    bool padded = false;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        // The number of '=' is not checked; after the first one only more of them and white space
        // are accepted.
        if (c == '=') {
            padded = true;
            continue;
        }
        const int value = base64_value(c);
        if (value < 0 || padded) {
            return std::nullopt;
        }
        // Four digits of 6 bits fill 24 bits, which are three bytes: "TWFu" has the values 19, 22,
        // 5 and 46 and gives "Man".
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16 & 0xFF);
            out += static_cast<char>(bits >> 8 & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // One digit left over holds only 6 bits, too few for a byte.
    if (count == 1) {
        return std::nullopt;
    }
    // Two digits hold 12 bits, and the low 4 are dropped: "TQ" is 19 and 16, together 1232, and
    // 1232 >> 4 is 77, an 'M'.
    if (count == 2) {
        out += static_cast<char>(bits >> 4 & 0xFF);
    }
    // Three digits hold 18 bits, and the low 2 are dropped: "TWE" gives "Ma".
    if (count == 3) {
        out += static_cast<char>(bits >> 10 & 0xFF);
        out += static_cast<char>(bits >> 2 & 0xFF);
    }
    return out;
}

}  // namespace

// Input without a BEGIN marker is passed on whole, as DER. Otherwise only the first block counts
// and text around it is ignored; a missing END marker or bad base64 gives nullopt.
std::optional<std::string> certificate_bytes(std::string_view file)
{
    const std::size_t begin = file.find(kPemBegin);
    if (begin == std::string_view::npos) {
        return std::string(file);
    }
    const std::size_t body = begin + kPemBegin.size();
    const std::size_t end = file.find(kPemEnd, body);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return decode_base64(file.substr(body, end - body));
}

int certs_list(const std::optional<std::string>& provider, std::FILE* out)
{
    OpenStore opened;
    if (report_store_failure(opened)) {
        return kCertsFailed;
    }
    const std::optional<std::u16string> wanted =
        provider ? std::optional<std::u16string>(store::ansi_to_utf16(*provider)) : std::nullopt;
    // Cert{} both starts the walk and marks its end; each step hands the previous certificate back
    // to enum_certificates.
    for (store::Cert cert = store::enum_certificates(opened.get(), store::Cert{}); cert != store::Cert{};
         cert = store::enum_certificates(opened.get(), cert)) {
        const std::optional<store::KeyProvInfo> info = link_of(cert);
        // With a provider asked for, certificates without a link are left out too; the names must
        // match exactly, including case.
        if (wanted && !(info && info->provider == wanted)) {
            continue;
        }
        print_line(cert, info, out);
    }
    // Output is buffered, so a write error such as a full disk may show only at the flush.
    return std::fflush(out) == 0 ? kCertsOk : kCertsFailed;
}

int certs_import(const std::string& name, std::string_view bytes, const std::optional<ImportLink>& link, std::FILE* out)
{
    const std::optional<std::string> der = certificate_bytes(bytes);
    if (!der) {
        std::fprintf(stderr, "pellomar-certs: '%s' has a broken PEM certificate block\n", name.c_str());
        return kCertsFailed;
    }
    const store::Cert cert = store::create_certificate(reinterpret_cast<const unsigned char*>(der->data()),
                                                       static_cast<std::uint32_t>(der->size()));
    if (cert == store::Cert{}) {
        std::fprintf(stderr, "pellomar-certs: '%s' is not a certificate (error 0x%08X)\n", name.c_str(),
                     static_cast<unsigned>(store::last_error()));
        return kCertsFailed;
    }
    OpenStore opened;
    if (report_store_failure(opened)) {
        // The certificate was created before the store was opened and has no owning object, so
        // this exit must free it by hand.
        store::free_certificate(cert);
        return kCertsFailed;
    }
    std::optional<store::KeyProvInfo> info;
    if (link) {
        // Container and provider keep their defaults when the caller leaves them out.
        info.emplace();
        if (link->container) {
            info->container = store::ansi_to_utf16(*link->container);
        }
        if (link->provider) {
            info->provider = store::ansi_to_utf16(*link->provider);
        }
        info->prov_type = 1;  // PROV_RSA_FULL
        info->key_spec = link->key_spec;
    }
    // Set before the add, so that the store receives the certificate with its
    // link in one call.
    store::Cert stored{};
    // Without a link the add happens at once. If setting the link fails, the add is skipped and
    // stored stays empty, which ends in the same error as a failed add.
    if (!info || store::set_key_prov_info(cert, *info)) {
        stored = store::add_certificate(opened.get(), cert);
    }
    const bool imported = stored != store::Cert{};
    store::free_certificate(cert);
    if (!imported) {
        std::fprintf(stderr, "pellomar-certs: importing '%s' into the store failed (error 0x%08X)\n", name.c_str(),
                     static_cast<unsigned>(store::last_error()));
        return kCertsFailed;
    }
    // The link is read back from the stored certificate, so the line shows what the store holds
    // and not what was asked for.
    print_line(stored, link_of(stored), out);
    // Freed before the function returns, and so before opened closes the store.
    store::free_certificate(stored);
    return kCertsOk;
}

int certs_delete(const std::string& thumbprint)
{
    // Only a to f are raised to upper case, because the comparison with store::thumbprint below is
    // exact.
    std::string wanted;
    for (const char c : thumbprint) {
        wanted += c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // Checked before the store is opened, so a mistyped argument never touches it.
    if (wanted.size() != 40 || wanted.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
        std::fprintf(stderr, "pellomar-certs: '%s' is not a thumbprint (40 hex digits)\n", thumbprint.c_str());
        return kCertsFailed;
    }
    OpenStore opened;
    if (report_store_failure(opened)) {
        return kCertsFailed;
    }
    for (store::Cert cert = store::enum_certificates(opened.get(), store::Cert{}); cert != store::Cert{};
         cert = store::enum_certificates(opened.get(), cert)) {
        if (store::thumbprint(cert) != wanted) {
            continue;
        }
        if (!store::delete_certificate(cert)) {
            std::fprintf(stderr, "pellomar-certs: deleting %s failed (error 0x%08X)\n", wanted.c_str(),
                         static_cast<unsigned>(store::last_error()));
            return kCertsFailed;
        }
        // Returns at the first match, so the walk does not go on from a certificate that was just
        // deleted.
        return kCertsOk;
    }
    std::fprintf(stderr, "pellomar-certs: no certificate %s in the personal store\n", wanted.c_str());
    return kCertsFailed;
}
