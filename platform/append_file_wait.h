// How long a LockedAppendFile waits for the lock of another process: the
// time asked for, and as long again while the file grows meanwhile (a writer
// that holds the lock only for its own appends), up to kMaxLockWaitRounds
// times that in all. A lock held without appending is given up at the first
// bound.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace platform {

constexpr int kMaxLockWaitRounds = 20;

class WaitBound {
public:
    WaitBound(unsigned ms, std::int64_t length) : ms_(ms), length_(length), deadline_(process_clock_ms() + ms) {}

    // Whether to wait on, given the file's length now.
    bool goes_on(std::int64_t length)
    {
        if (process_clock_ms() < deadline_) {
            return true;
        }
        if (length == length_ || ++rounds_ >= kMaxLockWaitRounds) {
            return false;
        }
        length_ = length;
        deadline_ = process_clock_ms() + ms_;
        return true;
    }

private:
    unsigned ms_;
    std::int64_t length_;
    std::int64_t deadline_;
    int rounds_ = 1;
};

}  // namespace platform
