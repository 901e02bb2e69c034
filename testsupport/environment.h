// Setting the process's environment from a test.
#pragma once

#include <string>

// Sets the variable for this process, as the product's own lookups see it
// (platform::get_env, and the expansion of %NAME% on Windows); an empty
// value is set, not removed.
void set_test_env(const char* name, const std::string& value);
