// The POSIX part of platform/process_mode.h:
// how the process meets the system's reports of hard errors and faults.
#include "platform/process_mode.h"

namespace platform {

void fail_without_dialogs() {}

void search_libraries_in_safe_folders() {}

}  // namespace platform
