#include "certprop/certprop.h"

#include <string>

#include "log/log.h"

namespace {

std::string s_csp_name;
const char* s_reader_name = "";

}  // namespace

void certprop_configure(const char* csp_name, const char* reader_name)
{
    s_csp_name = csp_name;
    s_reader_name = reader_name;
}

int change_vreader(int flag)
{
    (void)flag;
    if (s_csp_name.empty()) {
        log_printf(3, "change_vreader(): no CSP name is set...");
        return 0;
    }
    // Propagation through a configured CSP comes with the user-store support.
    return 0;
}
