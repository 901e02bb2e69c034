#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devicewatch/card.h"
#include "devicewatch/device_state.h"
#include "testsupport/fake_pcsc.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int kNotConfigured = -1;  // what the probe will answer
constexpr int kNoCard = 0;
constexpr int kCard = 1;

constexpr int kNone = -1;                   // no command pending
// A marker, not a time: the table test turns it into a s_card_seen_time of 0.
constexpr std::int64_t kNever = INT64_MIN;  // no probe has seen the card
// Shows up in the recorded events as "control 77" and "disconnect 77".
constexpr ScardHandle kOpenCard = 0x77;

void arrange_probe(int probe)
{
    if (probe == kNotConfigured) {
        // An empty reader list is what makes the probe answer -1. Nothing here puts the readers
        // back, so the table test resets the fakes before each row.
        set_readers({});
    } else {
        g_fake.event_state = probe == kCard ? kScardStatePresent : kScardStateEmpty;
    }
}

// The main loop's part: take the pending report.
int step()
{
    device_state_step();
    const int report = s_state_report;
    // Without this, the next step could not be told apart from one that reports nothing.
    s_state_report = -1;
    return report;
}

Strings transition_lines()
{
    Strings lines;
    for (const std::string& text : log_texts(3)) {
        // rfind from position 0 is a prefix test; it drops lines of the same log level that do not
        // come from the transition table.
        if (text.rfind("STATE_", 0) == 0) {
            lines.push_back(text);
        }
    }
    return lines;
}

// Card operations and certificate propagation that a step caused.
Strings effects()
{
    Strings found;
    for (const std::string& event : g_fake.events) {
        // Context handling is left out, so that the rows list only what happens to the card and
        // the virtual reader.
        if (event != "establish" && event.rfind("release", 0) != 0) {
            found.push_back(event);
        }
    }
    return found;
}

// The first five members set up the step, the last four are what it must produce.
struct Row {
    int state;
    int probe;
    int command;
    std::int64_t seen_ago;  // seconds since a probe last found the card
    // Matters for rows that start in STATE_DEVICE_CONNECTING; a connect request sets the count to
    // 3 whatever it was.
    int retries;
    Strings lines;
    int new_state;
    int report;
    Strings effects;
};

const char* const kConnected = "STATE_DEVICE_CONNECTING: !! STATE_DEVICE_CONNECTED";
const char* const kConnectionFailed = "STATE_DEVICE_CONNECTING: connection failed: STATE_DEVICE_NOT_AVAILABLE";
const char* const kConnect = "STATE_DEVICE_AVAILABLE: connect s_command: >> STATE_DEVICE_CONNECTING";
const char* const kDisconnect = "STATE_DEVICE_CONNECTED: disconnect s_command: >> STATE_DEVICE_AVAILABLE";
const char* const kAvailableGone = "STATE_DEVICE_AVAILABLE: reader disappeared: STATE_DEVICE_NOT_AVAILABLE";
// The order counts: the card is released first, then change_vreader(0) follows. The first two
// events come from card_disconnect with a card open; without one it leaves just "control 0", as in
// the row where a connecting reader disappears.
const Strings kDisconnected = {"control 77", "disconnect 77", "change_vreader(0)"};

constexpr int kU = STATE_UNAWARE;
constexpr int kNC = STATE_DEVICE_NOT_CONFIGURED;
constexpr int kNA = STATE_DEVICE_NOT_AVAILABLE;
constexpr int kAV = STATE_DEVICE_AVAILABLE;
constexpr int kCG = STATE_DEVICE_CONNECTING;
constexpr int kCD = STATE_DEVICE_CONNECTED;

// The time limits are tested on both sides: 4 and 5 seconds while available or connecting, 10 and
// 11 while connected. A report of -1 stands in the rows where the state stays and no command of 0
// or above was pending.
const Row kRows[] = {
    // state, probe, command, seen ago, retries: log lines, new state, report, effects
    {kU, kCard, kNone, kNever, 0, {"STATE_UNAWARE: STATE_DEVICE_AVAILABLE"}, kAV, '2', {}},
    {kU, kNoCard, kNone, kNever, 0, {"STATE_UNAWARE: STATE_DEVICE_NOT_AVAILABLE"}, kNA, '1', {}},
    {kU, kNotConfigured, kNone, kNever, 0, {"STATE_UNAWARE: STATE_DEVICE_NOT_CONFIGURED"}, kNC, '0', {}},

    {kNC, kCard, kNone, kNever, 0, {"STATE_DEVICE_NOT_CONFIGURED: STATE_DEVICE_AVAILABLE"}, kAV, '2', {}},
    {kNC, kNoCard, kNone, kNever, 0, {"STATE_DEVICE_NOT_CONFIGURED: STATE_DEVICE_NOT_AVAILABLE"}, kNA, '1', {}},
    {kNC, kNotConfigured, kNone, kNever, 0, {}, kNC, -1, {}},
    {kNC, kNotConfigured, '1', kNever, 0, {}, kNC, '0', {}},

    {kNA, kCard, kNone, kNever, 0, {"STATE_DEVICE_NOT_AVAILABLE: STATE_DEVICE_AVAILABLE"}, kAV, '2', {}},
    {kNA, kNoCard, kNone, kNever, 0, {}, kNA, -1, {}},
    {kNA, kNoCard, '\n', kNever, 0, {}, kNA, '1', {}},  // an empty line is a query
    {kNA, kNotConfigured, kNone, kNever, 0, {"STATE_DEVICE_NOT_AVAILABLE: STATE_DEVICE_NOT_CONFIGURED"}, kNC, '0', {}},

    {kAV, kNotConfigured, kNone, 1, 0, {"STATE_DEVICE_AVAILABLE: STATE_DEVICE_NOT_CONFIGURED"}, kNC, '0', {}},
    {kAV, kNoCard, kNone, 5, 0, {kAvailableGone}, kNA, '1', {}},
    {kAV, kNoCard, kNone, kNever, 0, {kAvailableGone}, kNA, '1', {}},
    {kAV, kNoCard, kNone, 4, 0, {}, kAV, -1, {}},
    {kAV, kNoCard, kNone, -3, 0, {}, kAV, -1, {}},  // the clock was set back
    {kAV, kNoCard, '1', 1, 0, {}, kAV, '2', {}},    // the card missed: answered, not kept
    {kAV, kCard, '1', 1, 0, {kConnect}, kCG, '3', {}},
    {kAV, kCard, '0', 1, 0, {kConnect}, kCG, '3', {}},
    {kAV, kCard, '2', 1, 0, {}, kAV, '2', {}},
    {kAV, kCard, 'x', 1, 0, {}, kAV, '2', {}},
    {kAV, kCard, -128, 1, 0, {}, kAV, -1, {}},  // a first byte of 0x80: no reply
    {kAV, kCard, kNone, 1, 0, {}, kAV, -1, {}},

    {kCG, kNotConfigured, kNone, 1, 3, {"STATE_DEVICE_CONNECTING: STATE_DEVICE_NOT_CONFIGURED"}, kNC, '0', {}},
    {kCG,
     kNotConfigured,
     kNone,
     1,
     0,
     {"STATE_DEVICE_CONNECTING: STATE_DEVICE_NOT_CONFIGURED", kConnectionFailed},
     kNA,
     '1',
     {}},
    {kCG,
     kNoCard,
     kNone,
     5,
     3,
     {"STATE_DEVICE_CONNECTING: reader disappeared: STATE_DEVICE_NOT_AVAILABLE"},
     kNA,
     '1',
     {"control 0"}},
    {kCG, kNoCard, kNone, 4, 3, {}, kCG, -1, {}},
    {kCG, kNoCard, '1', 4, 3, {}, kCG, '3', {}},
    {kCG, kCard, kNone, 1, 3, {kConnected}, kCD, '4', {"connect Reader A", "change_vreader(1)"}},
    {kCG, kCard, '2', 1, 1, {kConnected}, kCD, '4', {"connect Reader A", "change_vreader(1)"}},
    {kCG, kCard, kNone, 1, 0, {kConnectionFailed}, kNA, '1', {}},

    {kCD, kNotConfigured, kNone, 1, 0, {"STATE_DEVICE_CONNECTED: STATE_DEVICE_NOT_CONFIGURED"}, kNC, '0', {}},
    {kCD,
     kNoCard,
     kNone,
     11,
     0,
     {"STATE_DEVICE_CONNECTED: reader disappeared (after 10 seconds): STATE_DEVICE_NOT_AVAILABLE"},
     kNA,
     '1',
     kDisconnected},
    {kCD,
     kNoCard,
     kNone,
     kNever,
     0,
     {"STATE_DEVICE_CONNECTED: reader disappeared (after 10 seconds): STATE_DEVICE_NOT_AVAILABLE"},
     kNA,
     '1',
     kDisconnected},
    {kCD, kNoCard, kNone, 10, 0, {}, kCD, -1, {}},
    {kCD, kCard, '2', 1, 0, {kDisconnect}, kAV, '2', kDisconnected},
    {kCD, kCard, '0', 1, 0, {kDisconnect}, kAV, '2', kDisconnected},
    {kCD, kCard, '1', 1, 0, {}, kCD, '4', {}},
    {kCD, kCard, kNone, 1, 0, {}, kCD, -1, {}},
};

class DeviceStateTest : public DeviceWatchTest {};

Strings g_certificate_moves;  // what the hook of devicewatch_on_certificates heard

void record_certificate_move(bool in_store)
{
    g_certificate_moves.push_back(in_store ? "change_vreader(1)" : "change_vreader(0)");
}

// The certificate changes among the effects: the hook hears each of them.
Strings certificate_changes()
{
    Strings changes;
    for (const std::string& effect : effects()) {
        if (effect.rfind("change_vreader(", 0) == 0) {
            changes.push_back(effect);
        }
    }
    return changes;
}

TEST_F(DeviceStateTest, EveryRowOfTheTransitionTable)
{
    devicewatch_on_certificates(record_certificate_move);
    for (const Row& row : kRows) {
        reset_device_watch();
        g_certificate_moves.clear();
        SCOPED_TRACE(testing::Message() << "state " << row.state << ", probe " << row.probe << ", command "
                                        << row.command << ", seen " << row.seen_ago << " s ago, retries "
                                        << row.retries);
        arrange_probe(row.probe);
        s_state = row.state;
        s_command = row.command;
        s_connect_retries = row.retries;
        s_card_seen_time = row.seen_ago == kNever ? 0 : g_now - row.seen_ago;
        s_hCard = row.state == kCD ? kOpenCard : 0;

        EXPECT_EQ(device_state_step(), 0);

        EXPECT_EQ(transition_lines(), row.lines);
        EXPECT_EQ(s_state, row.new_state);
        EXPECT_EQ(s_state_report, row.report);
        EXPECT_EQ(effects(), row.effects);
        EXPECT_EQ(g_certificate_moves, certificate_changes()) << "the hook follows the certificates";
        EXPECT_EQ(s_command, row.command >= 0 ? kNone : row.command);  // only commands are consumed
    }
    devicewatch_on_certificates(nullptr);
}

TEST_F(DeviceStateTest, ConnectRequestStartsThreeAttempts)
{
    // The first step leaves STATE_UNAWARE with the card present, which gives '2'; the request then
    // gives '3' and makes no attempt yet.
    EXPECT_EQ(step(), '2');
    s_command = '1';
    EXPECT_EQ(step(), '3');
    EXPECT_EQ(s_connect_retries, 3);
    // From here the card is still found but cannot be opened, so the retries run down while the
    // state stays and nothing is reported.
    g_fake.connect_result = kScardErrSharingViolation;
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(step(), -1);
    }
    EXPECT_EQ(g_fake.connects, 3);
    // The fourth step in STATE_DEVICE_CONNECTING finds the count at 0 and gives up without a
    // further connect.
    EXPECT_EQ(step(), '1');
    EXPECT_EQ(transition_lines().back(), kConnectionFailed);
    // The card is still present, so the next step goes back to available; the used-up request is
    // not taken up again.
    EXPECT_EQ(step(), '2');
    EXPECT_EQ(g_fake.connects, 3);
}

TEST_F(DeviceStateTest, ACommandThatComesDuringAStepWaitsForTheNextStep)
{
    EXPECT_EQ(step(), '2');
    s_command = '1';
    EXPECT_EQ(step(), '3');
    // Makes the fake put '2' into s_command while change_vreader runs, in the middle of the
    // transition to connected.
    g_fake.command_during_change_vreader = '2';
    EXPECT_EQ(step(), '4');
    // The step had found no command at its start, so it neither acted on '2' nor cleared it.
    EXPECT_EQ(s_command, '2');
    // Switched off first, because the disconnect in the next step calls change_vreader as well and
    // would store another '2'.
    g_fake.command_during_change_vreader = -1;
    EXPECT_EQ(step(), '2');
    EXPECT_EQ(effects().back(), "change_vreader(0)");

    // 'e' that comes during a step is left for the next step's test.
    s_command = '1';
    EXPECT_EQ(step(), '3');
    g_fake.command_during_change_vreader = 'e';
    EXPECT_EQ(step(), '4');
    EXPECT_EQ(s_command, 'e');
    // The test for 'e' comes before the transition, so the handler's exception leaves the step at
    // once.
    EXPECT_THROW(step(), ShutdownCalled);
}

TEST_F(DeviceStateTest, CardNeverSeenIsGoneWithoutReadingTheClock)
{
    arrange_probe(kNoCard);
    s_state = STATE_DEVICE_AVAILABLE;
    EXPECT_EQ(step(), '1');
    // With no sighting recorded there is no age to work out, so the answer must not depend on the
    // time.
    EXPECT_EQ(g_clock_reads, 0);
}

TEST_F(DeviceStateTest, ExitCommandShutsDownBeforeTheTransition)
{
    // With no card and no sighting, a transition would disconnect and end in
    // STATE_DEVICE_NOT_AVAILABLE; the unchanged state below shows that none ran.
    arrange_probe(kNoCard);
    s_state = STATE_DEVICE_CONNECTED;
    s_command = 'e';
    try {
        device_state_step();
        FAIL() << "no shutdown";
    } catch (const ShutdownCalled& called) {
        EXPECT_EQ(called.signal, 15);
    }
    EXPECT_EQ(s_state, STATE_DEVICE_CONNECTED);
    EXPECT_EQ(s_state_report, -1);
    EXPECT_TRUE(effects().empty());
    // A step cut short by the handler must not leave the lock held; it is given back at once for
    // the tests that follow.
    ASSERT_TRUE(s_state_lock.try_lock());
    s_state_lock.unlock();
}

}  // namespace
