#include "supervisor/token_export.h"

#include <gtest/gtest.h>

namespace {

TEST(TokenExport, TheSettingsWords)
{
    const struct {
        const char* value;
        ExportSetting expected;
    } cases[] = {
        {"", ExportSetting::fallback},  {"on", ExportSetting::on},          {"true", ExportSetting::on},
        {"1", ExportSetting::on},       {"yes", ExportSetting::on},         {"off", ExportSetting::off},
        {"false", ExportSetting::off},  {"0", ExportSetting::off},          {"no", ExportSetting::off},
        {"ON", ExportSetting::unknown}, {"onward", ExportSetting::unknown}, {"of", ExportSetting::unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_export_setting(c.value), c.expected) << "'" << c.value << "'";
    }
}

TEST(TokenExport, TheTokenUriEncodesEveryByteButTheUnreserved)
{
    csp::TokenIdentity token;
    token.module_file = "/usr/lib/opensc-pkcs11.so";
    token.model = "PKCS#15 emulated";
    token.manufacturer = "piv_II";
    token.serial = "00a1";
    token.label = "Alice's card; 100% \xC3\xA9/x=y~-.";
    EXPECT_EQ(token_uri(token), "pkcs11:model=PKCS%2315%20emulated;manufacturer=piv_II;serial=00a1;"
                                "token=Alice%27s%20card%3B%20100%25%20%C3%A9%2Fx%3Dy~-.");

    // Empty fields are left out: an empty value would match only a blank field.
    csp::TokenIdentity label_only;
    label_only.label = "Token";
    EXPECT_EQ(token_uri(label_only), "pkcs11:token=Token");
    EXPECT_EQ(token_uri(csp::TokenIdentity{}), "pkcs11:");
}

}  // namespace
