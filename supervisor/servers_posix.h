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

// The paths that exec tries for a program, in order: an absolute program
// itself; one that names a folder (has a slash) below pellomar's folder
// (module_dir, with its slash), never the current folder; a bare name in
// each folder of the search path (an empty entry is the current folder, as
// PATH asks for it; no search path means "/bin:/usr/bin"). An empty program
// has none.
std::vector<std::string> program_candidates(const std::string& program, const char* search_path,
                                            const std::string& module_dir);

// Whether a program named below pellomar's folder (a relative name with a
// slash) leaves that folder through "..": such a name is not run.
bool leaves_program_folder(const std::string& program);
