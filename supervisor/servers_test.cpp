/*
 * Launches real sleeper processes and follows them through counting and termination. Live counts
 * are compared with one taken at the start of the test, so servers already running do not upset
 * them.
 */
#include "supervisor/servers.h"

#include <gtest/gtest.h>

#include "testsupport/processes.h"

TEST(LaunchServer, ServersCountUntilTerminated)
{
    const int before = live_server_count();
    const std::uint32_t first = launch_server(sleeper_command().c_str());
    const std::uint32_t second = launch_server(sleeper_command().c_str());
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_FALSE(process_ended(first, 100));
    EXPECT_EQ(live_server_count(), before + 2);

    terminate_server(first);
    EXPECT_TRUE(process_ended(first, 5000));
    EXPECT_FALSE(process_ended(second, 0));
    EXPECT_EQ(live_server_count(), before + 1);

    terminate_server(second);
    EXPECT_TRUE(process_ended(second, 5000));
    EXPECT_EQ(live_server_count(), before);
}

TEST(LaunchServer, CommandThatCannotStartGivesZero)
{
    const int before = live_server_count();
    // The blank commands hold no program name; the other two name missing programs, one bare, one
    // with a folder.
    for (const char* command : {"", "   ", "no-such-server-program-4d1c", "/no/such/folder/server"}) {
        EXPECT_EQ(launch_server(command), 0u) << '"' << command << '"';
    }
    EXPECT_EQ(live_server_count(), before);
}

TEST(TerminateServer, PassesOverProcessesWeDidNotStart)
{
    const std::uint32_t other = start_unrelated_sleeper();
    ASSERT_NE(other, 0u);
    terminate_server(other);
    // Zero is what a failed launch returns, so a caller may pass it on here.
    terminate_server(0);
    EXPECT_FALSE(process_ended(other, 300));
    end_unrelated_sleeper(other);
}
