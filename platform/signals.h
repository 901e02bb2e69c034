// Routing of the signals and console events that end pellomar in order.
#pragma once

namespace platform {

using SignalHandler = void (*)(int signal);

// Called with the name of the system's event (CTRL_CLOSE_EVENT,
// WM_ENDSESSION, ...); the system ends the process a few seconds after it.
using SessionEndHandler = void (*)(const char* event);

// From now on the ends that a user or the system asks for call a handler,
// on a thread other than the main thread:
// - handler: Ctrl+C (2) and the termination signal (15); on Linux also a
//   hang-up (SIGHUP, 1) and Ctrl+\ (SIGQUIT, 3), on Windows Ctrl+Break
//   (SIGBREAK, 21);
// - session_end (Windows): the console window closed, log-off and shutdown,
//   from the console and from a hidden window of our own (a program that
//   has user32 loaded gets log-off and shutdown only as window messages).
// A second Ctrl+C while a handler runs ends the process at once. Where the
// system has SIGPIPE it is ignored: a write to a closed pipe fails with EPIPE
// instead of ending the process. Call before any other thread starts.
void route_shutdown_signals(SignalHandler handler, SessionEndHandler session_end);

}  // namespace platform
