// A log that records its lines, for the tests of the server processes and
// the instance guard.
#pragma once

#include <string>
#include <vector>

// Every line logged so far: "<level>: <text>" from log_printf, "file: <text>"
// from log_file_printf.
extern std::vector<std::string> g_test_log_lines;
