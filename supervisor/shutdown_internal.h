// The parts of shutdown_handler, for its unit test.
#pragma once

// Steps 1 to 8 of the shutdown: from the first message to the closing of
// the job, waiting at most state_lock_wait_ms for a state step to let go of
// s_state_lock. True when the process is to end without the runtime's exit
// processing: the command reader had to be terminated, or a step still holds
// the lock.
bool shutdown_steps(int signal, unsigned state_lock_wait_ms);

// Ends the process at once with status 0, without the runtime library's exit
// processing (exit handlers, flushing of streams).
[[noreturn]] void terminate_own_process();
