// Program file, folders and environment. Every path and value is UTF-8
// (platform/text.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Full path of the program file (the module that holds our code), through
// the wide API on Windows, whatever the folder's name and whether or not its
// volume keeps short (8.3) names. Empty on failure.
std::string module_path();

// A path as the log banner shows it: on Windows in the ANSI code page, every
// character that has no ANSI form written as \uXXXX (its UTF-16 code); the
// path as it is elsewhere.
std::string path_for_log(std::string_view path);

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

}  // namespace platform
