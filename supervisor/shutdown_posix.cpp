#include <unistd.h>

#include "supervisor/shutdown_internal.h"

void terminate_own_process()
{
    _exit(0);
}
