// The device state machine and the control channel with the parent.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/stdin_reader.h"
#include "platform/thread.h"

enum DeviceState : int {
    STATE_UNAWARE = -1,
    STATE_DEVICE_NOT_CONFIGURED = 0,
    STATE_DEVICE_NOT_AVAILABLE = 1,
    STATE_DEVICE_AVAILABLE = 2,
    STATE_DEVICE_CONNECTING = 3,
    STATE_DEVICE_CONNECTED = 4,
};

// Held by a state step for the whole transition, card and provider calls
// included. A timed mutex: whoever else needs it (the shutdown, the command
// reader's 'e') waits for a bounded time, so that a call that never returns
// cannot hold them up.
extern std::timed_mutex s_state_lock;
// The pending command character, -1 for none. The command reader stores it
// without the lock; the step takes it under the lock and tests it for 'e'
// before.
extern std::atomic<int> s_command;
extern int s_state;                     // a DeviceState
extern int s_state_report;              // '0' + state to report, -1 for none
extern std::atomic<int> s_reader_stop;  // tells the command reader to end
extern int s_connect_retries;           // connection attempts left in STATE_DEVICE_CONNECTING
extern platform::Thread s_hThread;
extern std::uint32_t s_thread_id;

// Start-up hands the device watch what ends the process when the parent
// writes 'e' (the supervisor's shutdown_handler); it does not return. The
// clock (whole seconds since the epoch) and the line read of standard input
// are the platform's; tests hand their own.
void devicewatch_configure(void (*exit_handler)(int signal), std::int64_t (*unix_time_s)() = platform::unix_time_s,
                           bool (*read_stdin_line)(char* buf, std::size_t size) = platform::read_stdin_line);

// Start-up hands the device watch what follows the certificates of a
// connect (the supervisor's token export): called in the step, under
// s_state_lock, with true once they came into the store, false once they
// left it (disconnect, card gone).
void devicewatch_on_certificates(void (*changed)(bool in_store));

// Runs what the step runs on 'e' (the exit handler), on a thread of its own:
// for the command reader, when a step hangs and cannot see 'e'.
void exit_on_own_thread();

// One step of the machine; called by the main loop every 500 ms. Returns 0.
int device_state_step();
