// The Windows part of platform/signals.h:
// the signals and console events that end pellomar in order.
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
std::atomic<bool> s_end_begun{false};

// The one end that begins, written before its thread starts.
int s_end_signal = 0;               // for s_handler
const char* s_end_event = nullptr;  // for s_session_end, when not null

DWORD WINAPI run_end(void*)
{
    if (s_end_event != nullptr) {
        s_session_end(s_end_event);
    } else {
        s_handler(s_end_signal);
    }
    return 0;
}

// The end runs on a thread of its own: the system calls the console's
// routine under its console lock, which a handler that never returns would
// hold, so that a second Ctrl+C would not get through. False when an end
// has begun already.
bool begin_end(int signal, const char* event)
{
    if (s_end_begun.exchange(true)) {
        return false;
    }
    s_end_signal = signal;
    s_end_event = event;
    const UniqueHandle thread(CreateThread(nullptr, 0, run_end, nullptr, 0, nullptr));
    if (!thread) {
        s_end_begun = false;
        return false;
    }
    return true;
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
        // A second one goes on to the system's default, which ends the
        // process at once.
        return begin_end(SIGINT, nullptr) ? TRUE : FALSE;
    case CTRL_BREAK_EVENT:
        return begin_end(kSignalBreak, nullptr) ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
        end_session("CTRL_CLOSE_EVENT");
    case CTRL_LOGOFF_EVENT:
        end_session("CTRL_LOGOFF_EVENT");
    case CTRL_SHUTDOWN_EVENT:
        end_session("CTRL_SHUTDOWN_EVENT");
    default:
        return FALSE;
    }
}

// The end starts at the query already, for the most time; it is not
// stopped when another program then cancels the log-off.
LRESULT CALLBACK session_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        begin_end(SIGTERM, "WM_QUERYENDSESSION");
        return TRUE;
    case WM_ENDSESSION:
        if (wparam != FALSE) {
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
void route_shutdown_signals(SignalHandler handler, SessionEndHandler session_end)
{
    s_handler = handler;
    s_session_end = session_end;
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
