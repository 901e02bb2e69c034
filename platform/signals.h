// Routing of the interrupt (2) and termination (15) signals.
#pragma once

namespace platform {

using SignalHandler = void (*)(int signal);

// From now on Ctrl+C and the termination signal call the handler, on a
// thread other than the main thread. A second interrupt while the handler
// runs ends the process at once. Where the system has SIGPIPE it is
// ignored: a write to a closed pipe fails with EPIPE instead of ending the
// process. Call before any other thread starts.
void route_shutdown_signals(SignalHandler handler);

}  // namespace platform
