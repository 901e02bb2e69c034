#include "platform/process_mode.h"

namespace platform {

void fail_without_dialogs() {}

}  // namespace platform
