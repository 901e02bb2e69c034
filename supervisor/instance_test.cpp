#include "supervisor/instance.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "supervisor/servers.h"
#include "testsupport/recording_log.h"
#include "testsupport/processes.h"

namespace {

// A name of this run's own, so that no other guard on the machine interferes.
std::string unique_name()
{
    return "{instance-test-" + std::to_string(std::random_device{}()) + "}";
}

}  // namespace

TEST(InstanceGuard, AnotherProcessGets183UntilTheGuardIsReleased)
{
    const std::string name = unique_name();
    InstanceMutex handle;
    ASSERT_EQ(create_instance_mutex(name.c_str(), &handle), 0u);
    EXPECT_TRUE(handle.held());
    EXPECT_EQ(instance_code_in_other_process(name), kErrorAlreadyExists);
    release_instance(handle);
    EXPECT_EQ(instance_code_in_other_process(name), 0u);
}

TEST(InstanceGuard, ServersDoNotHoldTheGuard)
{
    const std::string name = unique_name();
    InstanceMutex handle;
    ASSERT_EQ(create_instance_mutex(name.c_str(), &handle), 0u);
    const std::uint32_t server = launch_server(sleeper_command().c_str());
    ASSERT_NE(server, 0u);
    release_instance(handle);
    EXPECT_EQ(instance_code_in_other_process(name), 0u);
    terminate_server(server);
}
