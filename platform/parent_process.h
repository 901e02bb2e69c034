// The process that started us, held from start-up so that its end can be
// seen later even when its id has passed to another process.
#pragma once

#include <cstdint>

namespace platform {

// Takes hold of the parent process; call once, early at start-up. Its id,
// or 0 when there is no parent to hold (it had ended already, or the system
// refused).
std::uint32_t hold_parent_process();

// True once the parent held by hold_parent_process has ended; false while
// it runs, or when none is held.
bool parent_process_ended();

}  // namespace platform
