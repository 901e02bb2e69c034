// The signals that end pellomar (POSIX): one thread of ours takes them all
// with sigwait.
#include "platform/signals.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>

namespace platform {
namespace {

SignalHandler s_handler = nullptr;
SignalHandler s_forced_end = nullptr;
int s_first_signal = 0;

// Every signal whose default action ends the process and that a user or a
// tool sends for that (kill, timeout -s, a power daemon, a resource limit).
// SIGRTMIN wakes the log file's lock wait (append_file.cpp) and glibc keeps
// the two below it; SIGPROF and SIGVTALRM belong to profilers, and the fault
// signals are left to end the process (the next start cleans after it).
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal :
         {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPWR, SIGALRM, SIGXCPU, SIGXFSZ, SIGIO, SIGSTKFLT}) {
        sigaddset(&set, signal);
    }
    for (int signal = SIGRTMIN + 1; signal <= SIGRTMAX; ++signal) {
        sigaddset(&set, signal);
    }
    return set;
}

int wait_for(const sigset_t& set)
{
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

void* run_end(void*)
{
    s_handler(s_first_signal);
    return nullptr;
}

// The first signal starts the end on a thread of its own, so that this one
// hears the next: that one forces the end. The signals stay blocked in every
// thread until the process ends, so that no later one ends it half-way.
void* signal_thread(void*)
{
    const sigset_t set = ending_signals();
    s_first_signal = wait_for(set);
    pthread_t end;
    if (pthread_create(&end, nullptr, run_end, nullptr) == 0) {
        pthread_detach(end);
    } else {
        s_handler(s_first_signal);  // without a thread for it, no signal can force it
    }
    s_forced_end(wait_for(set));
    return nullptr;
}

}  // namespace

// The signals are blocked in the calling thread, and so in every thread
// started after it, and taken by one thread of ours with sigwait. Linux has
// no end of a session that comes with a deadline: a log-out hangs up the
// terminal, a shutdown sends SIGTERM.
void route_shutdown_signals(SignalHandler handler, SessionEndHandler /*session_end*/, SignalHandler forced_end)
{
    // A parent that has gone shows as EPIPE on the next report, and a
    // closed standard error only drops console lines.
    std::signal(SIGPIPE, SIG_IGN);
    s_handler = handler;
    s_forced_end = forced_end;
    const sigset_t set = ending_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, signal_thread, nullptr) == 0) {
        pthread_detach(thread);
    }
}

}  // namespace platform
