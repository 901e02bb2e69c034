// The line assembly of standard-input reads, the same on every system.
#include "platform/stdin_reader.h"
#include "platform/stdin_reader_internal.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<bool> s_ended{false};

// Bytes read from standard input and not yet handed out; only the reading
// thread touches them.
char s_buf[4096];
std::size_t s_begin = 0;
std::size_t s_end = 0;

enum class Fill { data, end, failed };

Fill fill_buffer()
{
    const long n = read_stdin_bytes(s_buf, sizeof s_buf);
    if (n > 0) {
        s_begin = 0;
        s_end = static_cast<std::size_t>(n);
        return Fill::data;
    }
    if (n == 0) {
        s_ended = true;
        return Fill::end;
    }
    return Fill::failed;
}

}  // namespace

bool read_stdin_line(char* buf, std::size_t size)
{
    if (size == 0) {
        return false;
    }
    std::size_t n = 0;
    bool failed = false;
    while (n + 1 < size) {
        if (s_begin == s_end) {
            const Fill fill = fill_buffer();
            failed = fill == Fill::failed;
            if (fill != Fill::data) {
                break;
            }
        }
        char c = s_buf[s_begin++];
        if (c == '\r') {
            // CR LF is one line end, also when the LF comes in a later read.
            if (s_begin == s_end && fill_buffer() == Fill::failed) {
                failed = true;
                break;
            }
            if (s_begin < s_end && s_buf[s_begin] == '\n') {
                c = '\n';
                ++s_begin;
            }
        }
        buf[n++] = c;
        if (c == '\n') {
            break;
        }
    }
    if (failed) {
        n = 0;
    }
    buf[n] = 0;
    return n > 0;
}

bool stdin_ended()
{
    return s_ended;
}

}  // namespace platform
