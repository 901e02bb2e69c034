// The parts of shutdown_handler, for its unit test.
#pragma once

// Steps 1 to 8 of the shutdown: from the first message to the closing of
// the job. True when the command reader had to be terminated.
bool shutdown_steps(int signal);

// Ends the process at once with status 0, without the runtime library's exit
// processing (exit handlers, flushing of streams).
[[noreturn]] void terminate_own_process();
