// The process that started us, held from start-up so that its end can be
// seen later even when its id has passed to another process.
#pragma once

#include <cstdint>

namespace platform {

// Takes hold of the parent process, and (Windows) of the process at the
// other end of standard input's pipe when that is another one; call once,
// early at start-up. The parent's id, or 0 when it cannot be held: it had
// ended already (parent_process_ended then says so), there is none, or the
// system refused.
std::uint32_t hold_parent_process();

// The id of the process at the other end of standard input's pipe that
// hold_parent_process took hold of beside the parent; 0 for none.
std::uint32_t stdin_pipe_process();

// True once a process held by hold_parent_process has ended, or when the
// parent, or the process at the other end of standard input, had ended
// before it could be held; false while they run, or when none is known.
bool parent_process_ended();

}  // namespace platform
