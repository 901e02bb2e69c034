// Whether a folder is decided by the administrators alone, on Windows
// (platform/win32/path_trust.h).
#include "platform/win32/path_trust.h"

#include <windows.h>

#include <aclapi.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace platform {

namespace {

// Rights over a folder with which a user can put a file into it, replace or
// delete one, or take the folder over; an entry that the folder passes on
// to new files counts with the right to write them.
constexpr ACCESS_MASK kPlantingRights =
    FILE_ADD_FILE | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct Group {
    WELL_KNOWN_SID_TYPE sid;
    const char* name;
};

constexpr Group kAllUsers[] = {
    {WinWorldSid, "Everyone"},
    {WinBuiltinUsersSid, "Users"},
    {WinAuthenticatedUserSid, "Authenticated Users"},
};

// Whether the entry lets its trustee plant or change files in the folder:
// an entry that applies only to subfolders does not.
bool grants_planting(const ACCESS_ALLOWED_ACE& ace)
{
    const BYTE flags = ace.Header.AceFlags;
    if ((flags & INHERIT_ONLY_ACE) != 0 && (flags & OBJECT_INHERIT_ACE) == 0) {
        return false;
    }
    return (ace.Mask & kPlantingRights) != 0;
}

}  // namespace

std::string folder_writable_by_all(const std::string& folder)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(widen(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    const UniqueLocal owned(descriptor);
    std::string names;
    for (const Group& group : kAllUsers) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof sid;
        if (!CreateWellKnownSid(group.sid, nullptr, sid, &size)) {
            continue;
        }
        // No access list at all lets everyone in.
        bool granted = dacl == nullptr;
        for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount && !granted; ++index) {
            void* entry = nullptr;
            if (!GetAce(dacl, index, &entry)) {
                continue;
            }
            const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            granted = ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                      EqualSid(const_cast<DWORD*>(&ace->SidStart), sid) && grants_planting(*ace);
        }
        if (granted) {
            names += (names.empty() ? "" : ", ") + std::string(group.name);
        }
    }
    return names;
}

}  // namespace platform
