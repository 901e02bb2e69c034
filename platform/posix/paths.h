// The folders and the user of POSIX systems (for code that is POSIX only).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// A per-user folder of the XDG base directory rules: the variable's value
// when it is an absolute path, else the home folder ($HOME when it is
// absolute, else the password database's) with below_home appended.
std::string xdg_user_dir(const char* variable, std::string_view below_home);

// Whether the process runs as the superuser (effective user 0).
bool is_superuser();

}  // namespace platform
