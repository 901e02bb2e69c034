// The Linux part of the shutdown: how the process ends itself.
#include <unistd.h>

#include "supervisor/shutdown_internal.h"

void terminate_own_process()
{
    _exit(0);
}
