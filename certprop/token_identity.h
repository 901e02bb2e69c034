// The token that a connect reached, as its PKCS#11 module names it: the
// fields of its token information and the module file that holds it. Linux
// only: csp_posix.cpp finds it the way the import finds the reader's slots.
#pragma once

#include <optional>
#include <string>

namespace csp {

struct TokenIdentity {
    std::string module_file;  // the module's file, as p11-kit loaded it
    std::string label;        // the token information's fields, blanks at the end taken off
    std::string manufacturer;
    std::string model;
    std::string serial;
};

// The first token in the slots of the reader that the device watch names,
// through the provider that cspname names; nullopt when there is none.
std::optional<TokenIdentity> connected_token();

}  // namespace csp
