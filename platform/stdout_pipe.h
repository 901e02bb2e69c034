// Standard output as the pipe to the parent: the state reports, and whether
// the parent still reads them.
#pragma once

namespace platform {

enum class StdoutWrite { written, reader_gone, failed };

// Writes the character and a line end (CR LF on Windows, as text mode
// writes it) to standard output in one write. reader_gone when the reading
// end is closed.
StdoutWrite write_stdout_line(char c);

// True when the reading end of standard output is known to be closed.
bool stdout_reader_gone();

}  // namespace platform
