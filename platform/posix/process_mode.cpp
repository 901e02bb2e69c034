#include "platform/process_mode.h"

namespace platform {

void fail_without_dialogs() {}

void search_libraries_in_safe_folders() {}

}  // namespace platform
