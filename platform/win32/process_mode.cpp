#include "platform/process_mode.h"

#include <windows.h>

namespace platform {

void fail_without_dialogs()
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace platform
