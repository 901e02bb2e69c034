// Program file, folders and environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Full path of the program file (the module that holds our code) in a form
// that the narrow calls open: on Windows found through the wide API and
// given in the ANSI code page, or, when a character of it has no ANSI form,
// as its short (8.3) path, whose characters have one. Empty on failure, and
// on Windows when neither form exists (a volume without short names).
std::string module_path();

// The program file's full path as the log shows it: on Windows the long
// path in the ANSI code page, every character that has no ANSI form written
// as \uXXXX (its UTF-16 code).
std::string module_path_for_log();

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

// Whether the path names one file whatever the current drive and folder
// are: on Windows "X:\..." (or "X:/...") and "\\server\..."; on POSIX a path
// that begins with '/'.
bool path_is_full(std::string_view path);

#if !defined(_WIN32)
// A per-user folder of the XDG base directory rules: the variable's value
// when it is an absolute path, else the home folder ($HOME when it is
// absolute, else the password database's) with below_home appended.
std::string xdg_user_dir(const char* variable, std::string_view below_home);

// Whether the process runs as the superuser (effective user 0).
bool is_superuser();
#endif

}  // namespace platform
