// The console's and the hidden window's entries of the Windows signal
// routing, for its unit test.
#pragma once

#include <windows.h>

namespace platform {

// What the system calls on a console event (SetConsoleCtrlHandler).
BOOL WINAPI console_event(DWORD event);

// The hidden window's procedure: log-off and shutdown.
LRESULT CALLBACK session_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Whether WM_ENDSESSION with these parameters ends pellomar, running in the
// session of that id.
bool session_ends(WPARAM ending, LPARAM how, DWORD session_id);

}  // namespace platform
