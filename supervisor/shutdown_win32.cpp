// The Windows part of the shutdown: how the process ends itself.
#include <windows.h>

#include <cstdlib>

#include "supervisor/shutdown_internal.h"

void terminate_own_process()
{
    TerminateProcess(GetCurrentProcess(), 0);
    std::_Exit(0);  // only when the termination itself failed
}
