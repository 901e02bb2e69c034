/*
 * Sets the variable through the C library's setenv, replacing any existing value.
 */
#include "testsupport/environment.h"

#include <cstdlib>

void set_test_env(const char* name, const std::string& value)
{
    setenv(name, value.c_str(), 1);
}
