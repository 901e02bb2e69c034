// The console side of the log: standard error, written in order. Once the
// writer runs, lines go through a bounded buffer that a thread of its own
// writes, so that a parent that does not read standard error holds up no
// caller; the log file gets every line whatever happens here. At the end of
// the process the writer ends too, within a bound.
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
// Then the writer is asked to end and waited for this long; one that a full
// standard error still holds in a write is ended from outside.
constexpr unsigned kWriterEndMs = 200;
// Before a report the lines queued so far are waited for this long at most.
constexpr auto kCatchUpLongest = std::chrono::milliseconds(100);

struct Console {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool writer_runs = false;
    bool stopping = false;  // the writer ends once the queue is written
    platform::Thread writer;
    bool writing = false;
    unsigned long long written = 0;  // entries the writer has finished
    int dropped = 0;                 // lines dropped since the last one that got in
    bool stuck = false;              // a catch-up gave up, and no line has got through since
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
        c.changed.wait(hold, [&c] { return !c.queue.empty() || c.stopping; });
        if (c.queue.empty()) {
            return 0;
        }
        const std::string text = std::move(c.queue.front());
        c.queue.pop_front();
        c.queued_bytes -= text.size();
        c.writing = true;
        hold.unlock();
        // A closed or broken standard error drops the line.
        static_cast<void>(platform::write_stderr(text));
        hold.lock();
        c.writing = false;
        c.stuck = false;
        ++c.written;
        c.changed.notify_all();
    }
}

// Writes what is queued, as far as standard error takes it, and ends the
// writer; later lines go to standard error directly.
void end_at_exit()
{
    log_console_flush();
    Console& c = console();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        c.writer_runs = false;
        c.stopping = true;
        c.changed.notify_all();
    }
    if (!platform::wait_thread(c.writer, kWriterEndMs)) {
        unsigned error = 0;
        static_cast<void>(platform::terminate_thread(c.writer, &error));
    }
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
    c.writer = platform::start_thread(write_console, nullptr, &id, &error);
    if (c.writer) {
        c.writer_runs = true;
        std::atexit(end_at_exit);
    }
}

namespace {

// Waits until the queue is written, giving up after `stall` without a line
// getting through or after `longest` in all; true when it was written.
bool drain(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds stall, std::chrono::milliseconds longest)
{
    Console& c = console();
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
        if (now - progress >= stall || now - start >= longest) {
            return false;
        }
    }
    return true;
}

}  // namespace

void log_console_flush()
{
    std::unique_lock<std::mutex> hold(console().lock);
    drain(hold, kDrainStall, kDrainLongest);
}

void log_console_catch_up()
{
    Console& c = console();
    std::unique_lock<std::mutex> hold(c.lock);
    if (c.stuck) {
        return;
    }
    c.stuck = !drain(hold, kCatchUpLongest, kCatchUpLongest);
}
