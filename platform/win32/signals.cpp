// The console events and session-end messages that end pellomar (Windows):
// the console's routine and a hidden window, each end on a thread of its own.
#include "platform/signals.h"
#include "platform/win32/signals_internal.h"

#include <atomic>
#include <csignal>

#include "platform/win32/unique_handle.h"

namespace platform {
namespace {

// The runtime library's number for Ctrl+Break.
constexpr int kSignalBreak = 21;

SignalHandler s_handler = nullptr;
SessionEndHandler s_session_end = nullptr;
SignalHandler s_forced_end = nullptr;
// How many ends were asked for: the first is the orderly one, the second
// forces it, the rest change nothing.
std::atomic<int> s_ends_asked{0};
DWORD s_session_id = 0;  // of this process, read once at start-up

// Each end, written before its thread starts.
int s_end_signal = 0;               // for s_handler
const char* s_end_event = nullptr;  // for s_session_end, when not null
int s_forced_signal = 0;

DWORD WINAPI run_end(void*)
{
    if (s_end_event != nullptr) {
        s_session_end(s_end_event);
    } else {
        s_handler(s_end_signal);
    }
    return 0;
}

DWORD WINAPI run_forced_end(void*)
{
    s_forced_end(s_forced_signal);
    return 0;
}

// The end runs on a thread of its own: the system calls the console's
// routine under its console lock, which a handler that never returns would
// hold, so that a second Ctrl+C would not get through. The first end asked
// for is the orderly one, the second forces it. False when no thread could
// be started for it.
bool begin_end(int signal, const char* event)
{
    const int asked = ++s_ends_asked;
    if (asked > 2) {
        return true;
    }
    if (asked == 1) {
        s_end_signal = signal;
        s_end_event = event;
    } else {
        s_forced_signal = signal;
    }
    const UniqueHandle thread(CreateThread(nullptr, 0, asked == 1 ? run_end : run_forced_end, nullptr, 0, nullptr));
    return static_cast<bool>(thread);
}

// After the console's routine or WM_ENDSESSION returns the system ends the
// process: they wait for the end, which ends it itself.
[[noreturn]] void end_session(const char* event)
{
    begin_end(SIGTERM, event);
    for (;;) {
        Sleep(INFINITE);
    }
}

constexpr wchar_t kWindowClass[] = L"pellomar session end";
constexpr DWORD kWindowWaitMs = 5000;
// Set once the window is made or cannot be; lives as long as the process,
// as the window thread may set it after start-up has stopped waiting.
HANDLE s_window_made = nullptr;

// A hidden top-level window: a message-only one would get no
// WM_QUERYENDSESSION, which goes to the top-level windows alone.
DWORD WINAPI session_window_thread(void*)
{
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = session_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClass;
    const bool created =
        RegisterClassW(&window_class) != 0 && CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                                              nullptr, window_class.hInstance, nullptr) != nullptr;
    SetEvent(s_window_made);
    if (!created) {
        return 0;  // no desktop to make it on (a service's, Wine without a display)
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
}

}  // namespace

BOOL WINAPI console_event(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        // Without a thread for the end, the system's default ends the
        // process at once.
        return begin_end(SIGINT, nullptr) ? TRUE : FALSE;
    case CTRL_BREAK_EVENT:
        return begin_end(kSignalBreak, nullptr) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
        end_session("CTRL_CLOSE_EVENT");
    case CTRL_LOGOFF_EVENT:
        // A service's process hears of every user's log-off; a program with
        // user32 hears of its own through the window (WM_ENDSESSION).
        return TRUE;
    case CTRL_SHUTDOWN_EVENT:
        end_session("CTRL_SHUTDOWN_EVENT");
    default:
        return FALSE;
    }
}

bool session_ends(WPARAM ending, LPARAM how, DWORD session_id)
{
    if (ending == FALSE) {
        return false;  // another program cancelled the log-off or shutdown
    }
    // Session 0 holds the services and no user: a log-off there is another
    // user's.
    return session_id != 0 || (how & ENDSESSION_LOGOFF) == 0;
}

// The end waits for WM_ENDSESSION: at WM_QUERYENDSESSION another program may
// still cancel the log-off or shutdown, and pellomar goes on running then.
LRESULT CALLBACK session_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (session_ends(wparam, lparam, s_session_id)) {
            end_session("WM_ENDSESSION");
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

// A program that has user32 loaded (this file links it for the window, and
// shlwapi imports it) gets no log-off or shutdown event in its console
// routine: the window gets them.
void route_shutdown_signals(SignalHandler handler, SessionEndHandler session_end, SignalHandler forced_end)
{
    s_handler = handler;
    s_session_end = session_end;
    s_forced_end = forced_end;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &s_session_id)) {
        s_session_id = 1;  // as for a user's session: every end of it ends pellomar
    }
    SetConsoleCtrlHandler(console_event, TRUE);
    // Start-up waits until the window is made: a process that ends while
    // its window thread is still connecting to the desktop can be killed
    // instead of ending with its status (seen under Wine).
    s_window_made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s_window_made == nullptr) {
        return;
    }
    const UniqueHandle window_thread(CreateThread(nullptr, 0, session_window_thread, nullptr, 0, nullptr));
    if (window_thread) {
        WaitForSingleObject(s_window_made, kWindowWaitMs);
    }
}

}  // namespace platform
