// The console's and the hidden window's entries of the Windows signal
// routing, for its unit test.
#pragma once

#include <windows.h>

namespace platform {

// What the system calls on a console event (SetConsoleCtrlHandler).
BOOL WINAPI console_event(DWORD event);

// The hidden window's procedure: log-off and shutdown.
LRESULT CALLBACK session_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace platform
