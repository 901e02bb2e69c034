// The POSIX part of platform/signals.h:
// the signals and console events that end pellomar in order.
#include "platform/signals.h"

#include <csignal>
#include <pthread.h>

namespace platform {
namespace {

SignalHandler s_handler = nullptr;

sigset_t shutdown_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

// Waits for the first shutdown signal and runs the handler. Before that it
// gives the interrupt back its default action and takes it itself, so that a
// second Ctrl+C during the handler ends the process.
void* signal_thread(void*)
{
    const sigset_t set = shutdown_signals();
    int signal = 0;
    sigwait(&set, &signal);
    std::signal(SIGINT, SIG_DFL);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    s_handler(signal);
    return nullptr;
}

}  // namespace

// The signals are blocked in the calling thread, and so in every thread
// started after it, and taken by one thread of ours with sigwait. Linux has
// no end of a session that comes with a deadline: a log-out hangs up the
// terminal, a shutdown sends SIGTERM.
void route_shutdown_signals(SignalHandler handler, SessionEndHandler /*session_end*/)
{
    // A parent that has gone shows as EPIPE on the next report, and a
    // closed standard error only drops console lines.
    std::signal(SIGPIPE, SIG_IGN);
    s_handler = handler;
    const sigset_t set = shutdown_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, signal_thread, nullptr) == 0) {
        pthread_detach(thread);
    }
}

}  // namespace platform
