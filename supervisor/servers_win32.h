// The pieces of the Windows server launch that work on text alone.
#pragma once

#include <string>

// The program of a command line: the text between the quotes of a quoted
// first word, else the text up to the first blank.
std::string program_of(const std::string& command);

// Whether the command does not begin with a quote and holds a blank: only
// then can the program's path have been cut at a blank.
bool unquoted_with_blank(const std::string& command);

// The file to start for the program of a server command: a full path as
// written; any other path below pellomar's folder (module_dir, with its
// separator), as altscard and tclib are: never the current folder, never a
// folder of PATH. Empty for a path that depends on the current drive or on
// a drive's current folder ("\x.exe", "D:x.exe").
std::string program_file(const std::string& program, const std::string& module_dir);
