#include "testsupport/environment.h"

#include <windows.h>

// The process's own environment, which the product reads through the
// system (the C runtime's setter would remove a variable set to "").
void set_test_env(const char* name, const std::string& value)
{
    SetEnvironmentVariableA(name, value.c_str());
}
