// The Windows part of new_keys.h: the key file written with access for the
// current user alone.
#include "tools/logreader/new_keys_win32.h"

#include <sddl.h>
#include <string>
#include <vector>

#include "platform/win32/wide.h"
#include "tools/logreader/new_keys.h"

namespace {

std::string because(const char* what, DWORD error)
{
    return std::string("was not written: ") + what + " (error " + std::to_string(error) + ")";
}

// The user of this process as an SDDL SID string ("S-1-5-21-..."), or "".
std::string current_user_sid()
{
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        return {};
    }
    const UniqueHandle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(raw_token, TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    char* text = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return {};
    }
    const UniqueLocal owned(text);
    return text;
}

// Writes everything, flushes it to the disk and closes the handle.
bool write_and_close(UniqueHandle file, std::string_view text, std::string& problem)
{
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) {
            problem = because("write failed", GetLastError());
            return false;
        }
        text.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get())) {
        problem = because("flush failed", GetLastError());
        return false;
    }
    if (!CloseHandle(file.release())) {
        problem = because("close failed", GetLastError());
        return false;
    }
    return true;
}

}  // namespace

UniqueLocal private_file_descriptor()
{
    const std::string user = current_user_sid();
    if (user.empty()) {
        return nullptr;
    }
    // P: protected; FA: file all access; BA: the built-in administrators.
    const std::string sddl = "D:P(A;;FA;;;" + user + ")(A;;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return UniqueLocal(descriptor);
}

bool write_private_file(const std::string& path, std::string_view text, std::string& problem)
{
    const UniqueLocal descriptor = private_file_descriptor();
    if (!descriptor) {
        problem = because("its access list cannot be made", GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    const std::wstring wide_path = platform::widen(path);
    HANDLE raw_file =
        CreateFileW(wide_path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw_file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        problem = error == ERROR_FILE_EXISTS ? std::string("exists already; it is left as it is")
                                             : because("it cannot be created", error);
        return false;
    }
    if (!write_and_close(UniqueHandle(raw_file), text, problem)) {
        DeleteFileW(wide_path.c_str());
        return false;
    }
    return true;
}
