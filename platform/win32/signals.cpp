#include "platform/signals.h"

#include <csignal>

namespace platform {

// The runtime library runs the handler on a new thread and sets the
// interrupt back to its default before it calls it.
void route_shutdown_signals(SignalHandler handler)
{
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

}  // namespace platform
