/*
 * Checks the descriptor from private_file_descriptor in memory: its DACL must be protected and
 * hold one full-access entry for the process token's user and one for the administrators.
 */
#include "tools/logreader/new_keys_win32.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<unsigned char> current_user()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // With no buffer this call fails as expected and just stores the needed byte count in size, so
    // its result goes unchecked.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    return buffer;
}

// The descriptor that a new key file is created with. (Wine keeps no ACL on
// its files, so the file's own cannot be read back there.)
TEST(NewKeysWin32, OnlyTheUserAndTheAdministratorsHaveAccess)
{
    const UniqueLocal descriptor = private_file_descriptor();
    ASSERT_TRUE(descriptor) << GetLastError();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor.get(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted));
    // A DACL that is present but null would grant everyone full access.
    ASSERT_TRUE(present && dacl);
    // With two entries, both flags below can end up true only if neither entry names someone else.
    ASSERT_EQ(dacl->AceCount, 2);

    const std::vector<unsigned char> user = current_user();
    // The SID lies inside the buffer, so user must outlive the loop.
    PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    bool user_seen = false;
    bool administrators_seen = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw_ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &raw_ace));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw_ace);
        ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
        // The SID is stored inline, starting at this field.
        PSID sid = &ace->SidStart;
        user_seen = user_seen || EqualSid(sid, user_sid);
        administrators_seen = administrators_seen || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
    }
    EXPECT_TRUE(user_seen);
    EXPECT_TRUE(administrators_seen);
}

}  // namespace
