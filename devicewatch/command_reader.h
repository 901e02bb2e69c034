// The command reader: a thread that reads the parent's commands from
// standard input and hands them to the state machine (device_state.h).
#pragma once

#include <cstddef>

// The command-reader thread routine.
unsigned command_reader(void* parameter);

// The line read of the command reader: platform::read_stdin_line; tests set
// their own.
extern bool (*s_read_stdin_line)(char* buf, std::size_t size);
