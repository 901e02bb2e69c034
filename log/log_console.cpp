// The console side of the log: standard error, written in order. Once the
// writer runs, lines go through a bounded buffer that a thread of its own
// writes, so that a parent that does not read standard error holds up no
// caller; the log file gets every line whatever happens here.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "log/log.h"
#include "platform/stderr_write.h"
#include "platform/thread.h"

namespace {

// Four pipes' worth: a parent that starts reading late loses nothing.
constexpr std::size_t kBufferBytes = std::size_t{256} << 10;
// At the end of the process the buffer is waited for while lines get through,
// giving up after this long without one, or after the longer time in all.
constexpr auto kDrainStall = std::chrono::milliseconds(200);
constexpr auto kDrainLongest = std::chrono::milliseconds(2000);
constexpr auto kDrainPoll = std::chrono::milliseconds(20);

struct Console {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool writer_runs = false;
    bool writing = false;
    unsigned long long written = 0;  // entries the writer has finished
    int dropped = 0;                 // lines dropped since the last one that got in
};

// Created at first use and never destroyed: the writer and the exit both
// use it while static objects go away.
Console& console()
{
    static Console* c = new Console;
    return *c;
}

unsigned write_console(void*)
{
    Console& c = console();
    std::unique_lock<std::mutex> hold(c.lock);
    for (;;) {
        c.changed.wait(hold, [&c] { return !c.queue.empty(); });
        const std::string text = std::move(c.queue.front());
        c.queue.pop_front();
        c.queued_bytes -= text.size();
        c.writing = true;
        hold.unlock();
        // A closed or broken standard error drops the line.
        static_cast<void>(platform::write_stderr(text));
        hold.lock();
        c.writing = false;
        ++c.written;
        c.changed.notify_all();
    }
}

void drain_at_exit()
{
    log_console_flush();
}

}  // namespace

void log_console_write(const std::string& text)
{
    Console& c = console();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        if (c.writer_runs) {
            std::string entry;
            if (c.dropped > 0) {
                entry =
                    "log_printf: lines dropped from the console before this one: " + std::to_string(c.dropped) + "\n";
            }
            entry += text;
            if (c.queued_bytes + entry.size() > kBufferBytes) {
                ++c.dropped;
                return;
            }
            c.dropped = 0;
            c.queued_bytes += entry.size();
            c.queue.push_back(std::move(entry));
            c.changed.notify_all();
            return;
        }
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void log_console_start_writer()
{
    Console& c = console();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.writer_runs) {
        return;
    }
    std::uint32_t id = 0;
    unsigned error = 0;
    // Without the thread, lines go to standard error directly, as before.
    if (platform::start_thread(write_console, nullptr, &id, &error)) {
        c.writer_runs = true;
        std::atexit(drain_at_exit);
    }
}

void log_console_flush()
{
    Console& c = console();
    std::unique_lock<std::mutex> hold(c.lock);
    const auto start = std::chrono::steady_clock::now();
    auto progress = start;
    unsigned long long seen = c.written;
    while (c.writer_runs && (!c.queue.empty() || c.writing)) {
        c.changed.wait_for(hold, kDrainPoll);
        const auto now = std::chrono::steady_clock::now();
        if (c.written != seen) {
            seen = c.written;
            progress = now;
        }
        if (now - progress >= kDrainStall || now - start >= kDrainLongest) {
            return;
        }
    }
}
