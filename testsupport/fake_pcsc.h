// Fakes for the unit tests of the device watch: a scripted PC/SC library
// behind g_scard, a settable clock, and a recorder for the peer operations
// that the device watch calls. The log is the recording log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devicewatch/scard_abi.h"
#include "platform/stdin_reader.h"
#include "testsupport/recording_log.h"

struct FakePcsc {
    bool server_up = true;                             // false: no context can be established
    ScardStatus establish_error = kScardErrNoService;  // what the establish answers while the server is down
    ScardContext live_context = 0x1111;                // the one context the server accepts and hands out
    std::string readers;                               // the reader list as a multi-string; empty: no readers
    ScardStatus status_change_result = kScardSuccess;
    ScardWord event_state = kScardStatePresent;
    ScardStatus connect_result = kScardSuccess;
    ScardHandle next_card = 0x77;
    std::string status_reader;  // reader named by the last status query
    ScardWord status_timeout = 1;
    int connects = 0;
    // PC/SC calls with effects and the peer calls, in order: "establish",
    // "release 1111", "connect Reader A", "disconnect 77", "control 0",
    // "change_vreader(1)".
    std::vector<std::string> events;
    // A command the parent sends while change_vreader runs; -1 for none.
    int command_during_change_vreader = -1;
};

struct ShutdownCalled {
    int signal;
};

extern FakePcsc g_fake;
extern std::int64_t g_now;  // what the clock reads
extern int g_clock_reads;

std::string hex(unsigned long long value);
void set_readers(std::initializer_list<const char*> names);

// Resets the fakes and the device watch's state; g_scard calls the fake
// PC/SC, which lists "Reader A" with a card in it, and the clock is g_now.
// The command reader reads its lines with read_stdin_line.
void reset_device_watch(bool (*read_stdin_line)(char* buf, std::size_t size) = platform::read_stdin_line);

class DeviceWatchTest : public ::testing::Test {
protected:
    void SetUp() override { reset_device_watch(); }
};
