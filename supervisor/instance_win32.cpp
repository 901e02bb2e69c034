// The single-instance guard on Windows: a named mutex in the global
// namespace that everyone may open (world SID, full mutex access) and that
// carries a low integrity label, so that instances in other sessions, of
// other users or at lower integrity find it too.
#include "supervisor/instance.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "log/log.h"
#include "platform/win32/unique_handle.h"

namespace {

struct SidFreer {
    void operator()(void* sid) const { FreeSid(sid); }
};

constexpr std::size_t kMutexNameSize = 260;

// An address from GetProcAddress as the function type it has.
template <typename Function>
Function* entry_point(HMODULE module, const char* name)
{
    return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// CreateMutexA was denied full access: the mutex exists and its access list
// (changed by someone, or its label until its creator has lowered it) keeps
// us out, so another instance holds it; or we may not create objects in the
// global namespace at all, and no mutex of that name exists.
std::uint32_t open_denied_mutex(const char* mutex_name, InstanceMutex* handle)
{
    HANDLE existing = OpenMutexA(SYNCHRONIZE, FALSE, mutex_name);
    if (existing != nullptr) {
        handle->os_handle = reinterpret_cast<std::intptr_t>(existing);
        return kErrorAlreadyExists;
    }
    return GetLastError() == ERROR_ACCESS_DENIED ? kErrorAlreadyExists : ERROR_ACCESS_DENIED;
}

// Gives the kernel object a low mandatory integrity label; true when the
// label was applied.
bool SetObjectToLowIntegrity(void* handle)
{
    HMODULE advapi = GetModuleHandleA("Advapi32.dll");
    if (advapi == nullptr) {
        advapi = LoadLibraryA("Advapi32.dll");
    }
    auto* set_security_info = entry_point<decltype(SetSecurityInfo)>(advapi, "SetSecurityInfo");
    auto* get_sacl = entry_point<decltype(GetSecurityDescriptorSacl)>(advapi, "GetSecurityDescriptorSacl");
    auto* convert = entry_point<decltype(ConvertStringSecurityDescriptorToSecurityDescriptorW)>(
        advapi, "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    if (set_security_info == nullptr || get_sacl == nullptr || convert == nullptr) {
        log_file_printf("SetObjectToLowIntegrity(): invalid environment (no all function loaded)");
        return false;
    }
    // Kernel handles are 32-bit values, also in a 64-bit process.
    log_file_printf("SetObjectToLowIntegrity(): setting 0x%08X to low",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle)));

    bool applied = false;
    PSECURITY_DESCRIPTOR converted = nullptr;
    if (convert(L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &converted, nullptr)) {
        UniqueLocal label(converted);
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL sacl = nullptr;
        if (get_sacl(label.get(), &present, &sacl, &defaulted)) {
            applied = set_security_info(handle, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                        sacl) == ERROR_SUCCESS;
        }
    }
    log_file_printf("SetObjectToLowIntegrity(): bRet = %d", applied ? 1 : 0);
    return applied;
}

}  // namespace

std::uint32_t create_instance_mutex(const char* name, InstanceMutex* handle)
{
    *handle = InstanceMutex{};

    SID_IDENTIFIER_AUTHORITY world_authority = SECURITY_WORLD_SID_AUTHORITY;
    PSID world_sid = nullptr;
    if (!AllocateAndInitializeSid(&world_authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &world_sid)) {
        return GetLastError();
    }
    std::unique_ptr<void, SidFreer> sid(world_sid);

    EXPLICIT_ACCESS_A everyone{};
    everyone.grfAccessPermissions = MUTEX_ALL_ACCESS;
    everyone.grfAccessMode = SET_ACCESS;
    everyone.grfInheritance = NO_INHERITANCE;
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    everyone.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    everyone.Trustee.ptstrName = static_cast<LPSTR>(sid.get());
    PACL new_acl = nullptr;
    const DWORD acl_result = SetEntriesInAclA(1, &everyone, nullptr, &new_acl);
    if (acl_result != ERROR_SUCCESS) {
        return acl_result;
    }
    std::unique_ptr<ACL, LocalFreer> acl(new_acl);

    // The minimum size of an absolute descriptor on this platform (20 bytes
    // in a 32-bit process, 40 in a 64-bit one).
    UniqueLocal descriptor(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (!descriptor || !InitializeSecurityDescriptor(descriptor.get(), SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(descriptor.get(), TRUE, acl.get(), FALSE)) {
        return GetLastError();
    }

    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
    char mutex_name[kMutexNameSize];
    std::snprintf(mutex_name, sizeof mutex_name, "Global\\%s", name);
    HANDLE mutex = CreateMutexA(&attributes, FALSE, mutex_name);
    const DWORD result = GetLastError();
    if (mutex == nullptr && result == ERROR_ACCESS_DENIED) {
        return open_denied_mutex(mutex_name, handle);
    }
    if (mutex != nullptr) {
        handle->os_handle = reinterpret_cast<std::intptr_t>(mutex);
        SetObjectToLowIntegrity(mutex);
    }
    return result;
}
