// The device state machine and the control channel with the parent: the
// reports on standard output and the commands that move the state.
#include "devicewatch/device_state.h"

#include "certprop/certprop.h"
#include "devicewatch/card.h"
#include "devicewatch/configured.h"
#include "log/log.h"

std::timed_mutex s_state_lock;
std::atomic<int> s_command{-1};
int s_state = STATE_UNAWARE;
int s_state_report = -1;
std::atomic<int> s_reader_stop{0};
int s_connect_retries = 0;
platform::Thread s_hThread;
std::uint32_t s_thread_id = 0;
std::int64_t (*s_unix_time_s)() = platform::unix_time_s;
bool (*s_read_stdin_line)(char* buf, std::size_t size) = platform::read_stdin_line;

namespace {

void (*s_exit_handler)(int signal) = nullptr;
void (*s_certificates_changed)(bool in_store) = nullptr;
platform::Thread s_exit_thread;

unsigned run_exit_handler(void*)
{
    s_exit_handler(15);
    return 0;
}

constexpr int kConnectAttempts = 3;
// A card may be missed for a while without a change of state, and an open connection is given
// longer than an idle card.
constexpr std::int64_t kGoneWhileAvailableS = 4;
constexpr std::int64_t kGoneWhileConnectedS = 10;

// The certificates of the connected token into the store (1) or out of it
// (0), and then whoever follows them.
void move_certificates(int flag)
{
    change_vreader(flag);
    if (s_certificates_changed != nullptr) {
        s_certificates_changed(flag != 0);
    }
}

void enter(int state)
{
    s_state = state;
    // The report is a digit character: STATE_DEVICE_CONNECTED (4) gives '4'. STATE_UNAWARE (-1)
    // has no digit, and no row enters it. When a step enters two states, the later report replaces
    // the earlier one.
    s_state_report = '0' + state;
}

// No probe has found a card, or the last one that did is more than the given
// seconds ago. A clock set back counts as not gone.
bool card_gone_more_than(std::int64_t seconds)
{
    // Zero means that no probe has found a card yet; the clock is not read then.
    if (s_card_seen_time == 0) {
        return true;
    }
    // The comparison is strict: with a limit of 4, a card seen 4 seconds ago still counts as
    // there, and one seen 5 seconds ago is gone.
    return s_unix_time_s() - s_card_seen_time > seconds;
}

void connection_attempt()
{
    if (s_connect_retries <= 0) {
        log_printf(3, "STATE_DEVICE_CONNECTING: connection failed: STATE_DEVICE_NOT_AVAILABLE");
        enter(STATE_DEVICE_NOT_AVAILABLE);
        return;
    }
    if (probe_reader() > 0 && card_connect() == 1) {
        move_certificates(1);
        log_printf(3, "STATE_DEVICE_CONNECTING: !! STATE_DEVICE_CONNECTED");
        --s_connect_retries;
        enter(STATE_DEVICE_CONNECTED);
        return;
    }
    --s_connect_retries;
}

// One row of the transition table, chosen by s_state and the probe
// (-1 not configured, 0 no card, 1 card); a row that acts on the command sets
// it to -1.
void apply_transition(int probe, int& command)
{
    const auto command_is = [&command](char a, char b) { return command == a || command == b; };

    switch (s_state) {
    case STATE_UNAWARE:
        if (probe > 0) {
            log_printf(3, "STATE_UNAWARE: STATE_DEVICE_AVAILABLE");
            enter(STATE_DEVICE_AVAILABLE);
        } else if (probe == 0) {
            log_printf(3, "STATE_UNAWARE: STATE_DEVICE_NOT_AVAILABLE");
            enter(STATE_DEVICE_NOT_AVAILABLE);
        } else {
            log_printf(3, "STATE_UNAWARE: STATE_DEVICE_NOT_CONFIGURED");
            enter(STATE_DEVICE_NOT_CONFIGURED);
        }
        break;

    case STATE_DEVICE_NOT_CONFIGURED:
        if (probe > 0) {
            log_printf(3, "STATE_DEVICE_NOT_CONFIGURED: STATE_DEVICE_AVAILABLE");
            enter(STATE_DEVICE_AVAILABLE);
        } else if (probe == 0) {
            log_printf(3, "STATE_DEVICE_NOT_CONFIGURED: STATE_DEVICE_NOT_AVAILABLE");
            enter(STATE_DEVICE_NOT_AVAILABLE);
        }
        break;

    case STATE_DEVICE_NOT_AVAILABLE:
        if (probe > 0) {
            log_printf(3, "STATE_DEVICE_NOT_AVAILABLE: STATE_DEVICE_AVAILABLE");
            enter(STATE_DEVICE_AVAILABLE);
        } else if (probe < 0) {
            log_printf(3, "STATE_DEVICE_NOT_AVAILABLE: STATE_DEVICE_NOT_CONFIGURED");
            enter(STATE_DEVICE_NOT_CONFIGURED);
        }
        break;

    case STATE_DEVICE_AVAILABLE:
        if (probe < 0) {
            log_printf(3, "STATE_DEVICE_AVAILABLE: STATE_DEVICE_NOT_CONFIGURED");
            enter(STATE_DEVICE_NOT_CONFIGURED);
        } else if (probe == 0) {
            if (card_gone_more_than(kGoneWhileAvailableS)) {
                log_printf(3, "STATE_DEVICE_AVAILABLE: reader disappeared: STATE_DEVICE_NOT_AVAILABLE");
                enter(STATE_DEVICE_NOT_AVAILABLE);
            }
        } else if (command_is('1', '0')) {
            command = -1;
            s_connect_retries = kConnectAttempts;
            log_printf(3, "STATE_DEVICE_AVAILABLE: connect s_command: >> STATE_DEVICE_CONNECTING");
            enter(STATE_DEVICE_CONNECTING);
        }
        break;

    case STATE_DEVICE_CONNECTING:
        if (probe < 0) {
            log_printf(3, "STATE_DEVICE_CONNECTING: STATE_DEVICE_NOT_CONFIGURED");
            enter(STATE_DEVICE_NOT_CONFIGURED);
            connection_attempt();
        } else if (probe == 0 && card_gone_more_than(kGoneWhileAvailableS)) {
            card_disconnect();
            log_printf(3, "STATE_DEVICE_CONNECTING: reader disappeared: STATE_DEVICE_NOT_AVAILABLE");
            enter(STATE_DEVICE_NOT_AVAILABLE);
        } else {
            connection_attempt();
        }
        break;

    case STATE_DEVICE_CONNECTED:
        if (probe < 0) {
            log_printf(3, "STATE_DEVICE_CONNECTED: STATE_DEVICE_NOT_CONFIGURED");
            enter(STATE_DEVICE_NOT_CONFIGURED);
        } else if (probe == 0) {
            if (card_gone_more_than(kGoneWhileConnectedS)) {
                card_disconnect();
                move_certificates(0);
                log_printf(3,
                           "STATE_DEVICE_CONNECTED: reader disappeared (after %d seconds): STATE_DEVICE_NOT_AVAILABLE",
                           static_cast<int>(kGoneWhileConnectedS));
                enter(STATE_DEVICE_NOT_AVAILABLE);
            }
        } else if (command_is('2', '0')) {
            command = -1;
            card_disconnect();
            move_certificates(0);
            log_printf(3, "STATE_DEVICE_CONNECTED: disconnect s_command: >> STATE_DEVICE_AVAILABLE");
            enter(STATE_DEVICE_AVAILABLE);
        }
        break;

    default:
        break;
    }
}

}  // namespace

void devicewatch_configure(void (*exit_handler)(int signal), std::int64_t (*unix_time_s)(),
                           bool (*read_stdin_line)(char* buf, std::size_t size))
{
    // These pointers are not atomic, so they must be set before the command reader's thread or a
    // step uses them.
    s_exit_handler = exit_handler;
    s_unix_time_s = unix_time_s;
    s_read_stdin_line = read_stdin_line;
}

void devicewatch_on_certificates(void (*changed)(bool in_store))
{
    s_certificates_changed = changed;
}

void exit_on_own_thread()
{
    std::uint32_t id = 0;
    unsigned error = 0;
    s_exit_thread = platform::start_thread(run_exit_handler, nullptr, &id, &error);
    // A failed start is only logged; the caller is not told, and the exit handler does not run.
    if (!s_exit_thread) {
        log_printf(3, "exit_on_own_thread: CreateThread() failed: %u", error);
    }
}

int device_state_step()
{
    // Probes before taking the lock, so a probe that hangs does not keep the lock from others.
    const int probe = probe_reader();
    // Tested before the lock is taken, because the exit handler does not return and the shutdown
    // itself waits for this lock.
    if (s_command == 'e') {
        s_exit_handler(15);
    }

    const std::lock_guard lock(s_state_lock);
    // The reader stores commands without the lock, so that a step that hangs
    // cannot hold it up: the step answers the command it finds here, and one
    // that comes while it runs waits for the next step ('e' too, for the test
    // above).
    const int found = s_command;
    int command = found == 'e' ? -1 : found;
    apply_transition(probe, command);
    // A command still set here was a query for this state, such as '2' while available, and gets
    // the state as its answer. A byte from 0x80 up is negative and gets none.
    if (command >= 0) {
        s_state_report = '0' + s_state;
    }
    if (found >= 0 && found != 'e') {
        int expected = found;
        // Clears the command only if it is still the one found: if '2' replaced a '1' during the
        // transition, the exchange fails and '2' stays for the next step.
        s_command.compare_exchange_strong(expected, -1);
    }
    return 0;
}
