// The guard on Windows: a mutex that exists but denies us access, and the
// low integrity label of a new one.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/unique_handle.h"
#include "supervisor/instance.h"
#include "testsupport/processes.h"
#include "testsupport/recording_log.h"

namespace {

// A mutex "Global\\" + name whose access list is given in SDDL.
UniqueHandle mutex_with_dacl(const std::string& name, const char* dacl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(dacl, SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HANDLE mutex = CreateMutexA(&attributes, FALSE, ("Global\\" + name).c_str());
    LocalFree(descriptor);
    return UniqueHandle(mutex);
}

std::string unique_name()
{
    return "{instance-denied-" + std::to_string(std::random_device{}()) + "}";
}

}  // namespace

TEST(InstanceGuardWin32, AMutexThatDeniesAccessIsAnotherInstance)
{
    struct Case {
        const char* dacl;
        const char* what;
    };
    // No entry at all; everyone denied everything; everyone allowed only to
    // wait on it.
    for (const Case& c : {Case{"D:", "empty access list"}, Case{"D:(D;;GA;;;WD)", "denying entry"},
                          Case{"D:(A;;0x00100000;;;WD)", "wait access only"}}) {
        const std::string name = unique_name();
        UniqueHandle first = mutex_with_dacl(name, c.dacl);
        ASSERT_TRUE(first) << c.what;
        EXPECT_EQ(instance_code_in_other_process(name), kErrorAlreadyExists) << c.what;
        first.reset();
        EXPECT_EQ(instance_code_in_other_process(name), 0u) << c.what;
    }
}

TEST(InstanceGuardWin32, LabelIsReportedInTheLogFileOnly)
{
    clear_logged_lines();
    InstanceMutex handle;
    ASSERT_EQ(create_instance_mutex(unique_name().c_str(), &handle), 0u);
    char setting[80];
    std::snprintf(setting, sizeof setting, "SetObjectToLowIntegrity(): setting 0x%08X to low",
                  static_cast<unsigned>(handle.os_handle));
    // Wine reports success for the label without storing it, so only the
    // report is checked, not the label itself.
    EXPECT_EQ(logged_lines().size(), 2u);
    EXPECT_EQ(log_texts(kFileLineLevel), (std::vector<std::string>{setting, "SetObjectToLowIntegrity(): bRet = 1"}));
    release_instance(handle);
}
