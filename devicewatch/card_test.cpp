#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devicewatch/card.h"
#include "devicewatch/scard_api.h"
#include "testsupport/fake_pcsc.h"

using Strings = std::vector<std::string>;

class CardTest : public DeviceWatchTest {};

TEST_F(CardTest, NoReaderListedKeepsTheContextAndReportsNotConfigured)
{
    set_readers({});
    EXPECT_EQ(probe_reader(), -1);
    // The second probe must reuse the context: a missing reader does not make it stale, so one
    // "establish" is recorded for two probes.
    EXPECT_EQ(probe_reader(), -1);
    EXPECT_EQ(s_hContext, g_fake.live_context);
    EXPECT_EQ(g_fake.events, Strings{"establish"});
    EXPECT_TRUE(logged_lines().empty());
}

TEST_F(CardTest, NoContextReportsNotConfiguredAndTriesAgainNextTime)
{
    g_fake.server_up = false;
    // s_hContext stays 0 after a failed attempt, so each probe tries anew and two "establish"
    // events follow.
    EXPECT_EQ(probe_reader(), -1);
    EXPECT_EQ(probe_reader(), -1);
    EXPECT_EQ(s_hContext, ScardContext{0});
    EXPECT_EQ(g_fake.events, (Strings{"establish", "establish"}));
}

// A refusal by the service's access control is said once while it lasts,
// and again after the service let a context through.
TEST_F(CardTest, RefusedContextIsNamedOnceWhileItLasts)
{
    const std::string refused =
        "get_valid_context: the PC/SC service refused the context (SCARD_W_SECURITY_VIOLATION 0x8010006A)"
#if !defined(_WIN32)
        ": polkit does not grant this session the action org.debian.pcsc-lite.access_pcsc"
#endif
        ;
    g_fake.server_up = false;
    g_fake.establish_error = kScardWSecurityViolation;
    EXPECT_EQ(probe_reader(), -1);
    EXPECT_EQ(probe_reader(), -1);
    EXPECT_TRUE(s_context_refused);
    EXPECT_EQ(log_texts(3), Strings{refused});

    g_fake.establish_error = kScardErrNoService;
    EXPECT_EQ(get_valid_context(), ScardContext{0});
    EXPECT_FALSE(s_context_refused);
    g_fake.establish_error = kScardWSecurityViolation;
    get_valid_context();
    EXPECT_EQ(log_texts(3), (Strings{refused, refused}));
}

TEST_F(CardTest, ProbeAnswersFromTheEventStateWithoutWaiting)
{
    struct Case {
        ScardWord event_state;
        int expected;
    };
    const Case cases[] = {
        {kScardStateEmpty, 0},
        {kScardStateChanged | kScardStateEmpty, 0},
        {kScardStatePresent, 1},
        {kScardStateInUse, 1},  // held by another application
        {kScardStateChanged | kScardStatePresent | kScardStateInUse, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event_state);
        g_fake.event_state = c.event_state;
        // A marker that differs from the clock: it must survive a probe that finds no card and be
        // replaced by g_now when one is found.
        s_card_seen_time = 42;
        EXPECT_EQ(probe_reader(), c.expected);
        EXPECT_EQ(s_card_seen_time, c.expected == 1 ? g_now : 42);
        EXPECT_EQ(g_fake.status_timeout, 0u);
    }
}

TEST_F(CardTest, FailedStatusQueryMeansNoCard)
{
    g_fake.status_change_result = kScardErrUnknownReader;
    s_card_seen_time = 42;
    EXPECT_EQ(probe_reader(), 0);
    EXPECT_EQ(s_card_seen_time, 42);
}

TEST_F(CardTest, ReaderListMustFitInTheBuffer)
{
    // 1022 characters and two NULs fill the 1024 bytes exactly. One character more needs 1025, so
    // the listing fails and the probe reports -1.
    const std::string fits(kReaderNameSize - 2, 'r');  // name, its NUL and the list's NUL
    set_readers({fits.c_str()});
    EXPECT_EQ(probe_reader(), 1);

    const std::string too_long(kReaderNameSize - 1, 'r');
    set_readers({too_long.c_str()});
    EXPECT_EQ(probe_reader(), -1);
}

TEST_F(CardTest, OnlyTheFirstReaderIsProbedAndConnected)
{
    set_readers({"Reader A", "Reader B"});
    EXPECT_EQ(probe_reader(), 1);
    EXPECT_EQ(g_fake.status_reader, "Reader A");
    EXPECT_EQ(card_connect(), 1);
    EXPECT_EQ(g_fake.events.back(), "connect Reader A");
}

TEST_F(CardTest, StaleContextIsReleasedAndReplacedInTheSameCall)
{
    // Sets up the context that goes stale once the fake's live one changes to 0x2222.
    ASSERT_EQ(get_valid_context(), ScardContext{0x1111});
    g_fake.live_context = 0x2222;  // the server restarted
    g_fake.events.clear();

    EXPECT_EQ(get_valid_context(), ScardContext{0x2222});
    EXPECT_EQ(g_fake.events, (Strings{"release 1111", "establish"}));
    EXPECT_EQ(log_texts(3), Strings{"get_valid_context: context not anymore valid: 1111"});
}

TEST_F(CardTest, StaleContextWithTheServerGoneLeavesNone)
{
    ASSERT_EQ(get_valid_context(), ScardContext{0x1111});
    g_fake.server_up = false;
    // The old context is released and logged before the new attempt fails, so 0 is left and not
    // the stale 0x1111.
    EXPECT_EQ(get_valid_context(), ScardContext{0});
    EXPECT_EQ(s_hContext, ScardContext{0});
    EXPECT_EQ(log_texts(3).size(), 1u);
}

TEST_F(CardTest, ConnectFirstLetsGoOfAnOpenConnection)
{
    // An invented handle stands for an open connection; its disconnect must come before the new
    // connect.
    s_hCard = 0x55;
    EXPECT_EQ(card_connect(), 1);
    EXPECT_EQ(g_fake.events, (Strings{"establish", "disconnect 55", "connect Reader A"}));
    EXPECT_EQ(s_hCard, g_fake.next_card);
}

TEST_F(CardTest, ConnectWithoutACardOrRefusedGivesZero)
{
    s_hCard = 0x55;
    g_fake.event_state = kScardStateEmpty;
    EXPECT_EQ(card_connect(), 0);
    EXPECT_EQ(g_fake.connects, 0);
    // The old handle is dropped before the probe, so it is gone although no connect was tried.
    EXPECT_EQ(s_hCard, ScardHandle{0});

    g_fake.event_state = kScardStatePresent;
    g_fake.connect_result = kScardErrSharingViolation;
    EXPECT_EQ(card_connect(), 0);
    // Counts attempts: the refused connect is the first one, as the empty reader above led to
    // none.
    EXPECT_EQ(g_fake.connects, 1);
}

TEST_F(CardTest, DisconnectSendsTheControlRequestWhenBound)
{
    const char* const control_line = "card_disconnect(): sending SCardControl(IOCTL_SMARTCARD_DISCONNECT_ALL_CARDS)...";
    struct Case {
        ScardHandle card;
        bool control_bound;
        Strings events;
        Strings log;
    };
    // The control request depends only on the function being bound, so it goes out even with
    // handle 0. The disconnect depends only on a handle being held.
    const Case cases[] = {
        {0, true, {"control 0"}, {control_line}},
        {0x77, true, {"control 77", "disconnect 77"}, {control_line}},
        {0x77, false, {"disconnect 77"}, {}},
        {0, false, {}, {}},
    };
    // Kept because the loop overwrites the table's entry and bound cases need the fake's function
    // back.
    const PFN_SCardControl control = g_scard.SCardControl;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.card << (c.control_bound ? " with control" : " without control"));
        g_fake.events.clear();
        clear_logged_lines();
        g_scard.SCardControl = c.control_bound ? control : nullptr;
        s_hCard = c.card;
        EXPECT_EQ(card_disconnect(), 1);
        EXPECT_EQ(s_hCard, ScardHandle{0});
        EXPECT_EQ(g_fake.events, c.events);
        EXPECT_EQ(log_texts(3), c.log);
    }
}
