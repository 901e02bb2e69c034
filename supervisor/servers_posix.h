// The pieces of the POSIX server launch that work on text alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a command line into words as a POSIX shell's word splitting does,
// with its quoting (single quotes, double quotes, backslash) but without any
// expansion: | ; & < > $ * ` # and the rest are plain characters. An
// unterminated quote gives no words.
std::vector<std::string> split_command_line(std::string_view line);

// The paths that exec tries for a program, in order: the program itself when
// it names a folder (has a slash), else the program in each folder of the
// search path (an empty entry is the current folder; no search path means
// "/bin:/usr/bin"). An empty program has none.
std::vector<std::string> program_candidates(const std::string& program, const char* search_path);
