// The one orderly end of a running pellomar.
#pragma once

[[noreturn]] void shutdown_handler(int signal);

// The same end for the console window closed, a log-off or a shutdown
// (Windows), after which the system ends the process within a few seconds:
// a state step is waited for a shorter time. Logs the event's name; the
// first message shows signal 15.
[[noreturn]] void session_end_handler(const char* event);
