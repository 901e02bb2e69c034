// The portable part of the token export: the setting's words and the token's
// URI.
#include "supervisor/token_export.h"

#include <array>
#include <utility>

ExportSetting parse_export_setting(std::string_view value)
{
    if (value.empty()) {
        return ExportSetting::fallback;
    }
    for (std::string_view on : {"on", "true", "yes", "1"}) {
        if (value == on) {
            return ExportSetting::on;
        }
    }
    for (std::string_view off : {"off", "false", "no", "0"}) {
        if (value == off) {
            return ExportSetting::off;
        }
    }
    return ExportSetting::unknown;
}

namespace {

// Every byte but the unreserved ones of RFC 3986 is percent-encoded: always
// a valid attribute value, whatever the token's fields hold.
std::string percent_encoded(std::string_view text)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kDigits[byte >> 4];
            encoded += kDigits[byte & 0xF];
        }
    }
    return encoded;
}

}  // namespace

std::string token_uri(const csp::TokenIdentity& token)
{
    const std::array<std::pair<std::string_view, const std::string*>, 4> attributes{{
        {"model", &token.model},
        {"manufacturer", &token.manufacturer},
        {"serial", &token.serial},
        {"token", &token.label},
    }};
    std::string uri = "pkcs11:";
    for (const auto& [name, value] : attributes) {
        if (value->empty()) {
            continue;
        }
        if (uri.size() > 7) {
            uri += ';';
        }
        uri.append(name).append("=").append(percent_encoded(*value));
    }
    return uri;
}
