// The settings that start-up hands certificate propagation.
#pragma once

#include <string>

namespace certprop {

// The cspname setting; empty: not configured.
const std::string& csp_name();

// The device watch's reader list; its first string names the reader.
const char* reader_name();

}  // namespace certprop
