// The one orderly end of a running pellomar.
#pragma once

[[noreturn]] void shutdown_handler(int signal);

// The same end for the console window closed, a log-off or a shutdown
// (Windows), after which the system ends the process within a few seconds:
// a state step is waited for a shorter time. Logs the event's name; the
// first message shows signal 15.
[[noreturn]] void session_end_handler(const char* event);

// A second end asked for while the first one runs (a second ending signal, a
// second Ctrl+C): it cuts the wait for a hung card or CSP call short but not
// the certificates' removal. No import after it; the linked certificates go
// through the store alone (no CSP, no card), waited for about a second; the
// job is closed, so every server ends; then the process ends at once with
// status 0.
[[noreturn]] void forced_end_handler(int signal);
