// Routing of the signals and console events that end pellomar in order.
#pragma once

namespace platform {

using SignalHandler = void (*)(int signal);

// Called with the name of the system's event (CTRL_CLOSE_EVENT,
// WM_ENDSESSION, ...); the system ends the process a few seconds after it.
using SessionEndHandler = void (*)(const char* event);

// From now on the ends that a user, a tool or the system asks for call a
// handler, on a thread other than the main thread:
// - handler, for the first end: Ctrl+C (2) and the termination signal (15);
//   on Linux also every other signal that people and tools send to end a
//   process and whose default action would end it (hang-up, Ctrl+\, SIGUSR1,
//   SIGUSR2, SIGPWR, SIGALRM, SIGXCPU, SIGXFSZ, SIGIO, SIGSTKFLT and the
//   real-time signals that pellomar does not use itself), on Windows
//   Ctrl+Break (SIGBREAK, 21);
// - session_end (Windows), for the first end: the console window closed and
//   the end of the session, from the console and from a hidden window of our
//   own (a program that has user32 loaded hears of a log-off or a shutdown
//   only as window messages);
// - forced_end, once, for the next end of any of these while the first one
//   runs; the ones after it change nothing.
// These signals never get their default action back. Where the system has
// SIGPIPE it is ignored: a write to a closed pipe fails with EPIPE instead of
// ending the process. Fault signals are not caught. Call before any other
// thread starts.
void route_shutdown_signals(SignalHandler handler, SessionEndHandler session_end, SignalHandler forced_end);

}  // namespace platform
