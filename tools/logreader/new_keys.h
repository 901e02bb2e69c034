// Log keys for a new installation.
#pragma once

#include <string>
#include <string_view>

// A new key file's text: 80 random hexadecimal digits (key1 key2 key3 iv
// salt, 16 each, separated by blanks) and a line end. False when the
// platform's random source fails.
bool make_new_log_keys(std::string& text);

// Writes the text to a new file at the path that only its owner (and, on
// Windows, the administrators) may open. An existing file is never
// overwritten. On failure, problem says why, to follow "'<path>' ", and no
// file is left behind.
bool write_private_file(const std::string& path, std::string_view text, std::string& problem);

// make_new_log_keys and write_private_file together; problem as there.
bool write_new_log_keys(const std::string& path, std::string& problem);
