// What devicewatch_configure (device_state.h) set, for the files of this
// folder.
#pragma once

#include <cstddef>
#include <cstdint>

// The clock of the probe and of the card-gone rule: whole seconds since the
// epoch.
extern std::int64_t (*s_unix_time_s)();

// The line read of the command reader.
extern bool (*s_read_stdin_line)(char* buf, std::size_t size);
