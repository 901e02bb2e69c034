#include "certprop/certprop.h"

#include "log/log.h"
#include "supervisor/config.h"

int change_vreader(int flag)
{
    (void)flag;
    if (g_config.cspname[0] == '\0') {
        log_printf(3, "change_vreader(): no CSP name is set...");
        return 0;
    }
    // Propagation through a configured CSP comes with the user-store support.
    return 0;
}
