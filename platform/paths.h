// Program file, folders and environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Full path of the program file (the module that holds our code); empty on failure.
std::string module_path();

// The current working folder; empty on failure.
std::string current_dir();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// Expands %NAME% references the way the platform does (unknown names stay as
// written). Fails when the result would be longer than max_chars.
bool expand_env(std::string_view text, std::size_t max_chars, std::string& out);

// The platform's relative-path test: absolute is a path that begins with a
// backslash (rooted or UNC) or whose second character is ':'.
bool path_is_relative(std::string_view path);

}  // namespace platform
