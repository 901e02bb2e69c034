// The settings that start-up hands certificate propagation.
#include "certprop/settings.h"

#include "certprop/certprop.h"

namespace {

std::string s_csp_name;
// A view of the device watch's reader list, which it owns and keeps up.
const char* s_reader_name_view = "";

}  // namespace

namespace certprop {

const std::string& csp_name()
{
    return s_csp_name;
}

const char* reader_name()
{
    return s_reader_name_view;
}

}  // namespace certprop

void certprop_configure(const char* csp_name, const char* reader_name)
{
    s_csp_name = csp_name;
    s_reader_name_view = reader_name;
}
