// The command reader: a thread that reads the parent's commands from
// standard input and hands them to the state machine (device_state.h).
#pragma once

#include <cstddef>

// The command-reader thread routine.
unsigned command_reader(void* parameter);
