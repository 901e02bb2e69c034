// The Windows part of platform/version.h:
// file versions and the operating-system version record.
#include "platform/version.h"

#include <algorithm>
#include <vector>
#include <windows.h>

#include "platform/win32/wide.h"

namespace platform {

bool file_version(const std::string& path, std::uint16_t version[4])
{
    std::fill(version, version + 4, std::uint16_t{0});
    const std::wstring wide_path = widen(path);
    if (GetFileAttributesW(wide_path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    DWORD unused = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide_path.c_str(), &unused);
    if (size == 0) {
        return true;
    }
    std::vector<char> block(size);
    void* root = nullptr;
    UINT length = 0;
    if (GetFileVersionInfoW(wide_path.c_str(), 0, size, block.data()) &&
        VerQueryValueW(block.data(), L"\\", &root, &length) && root && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* info = static_cast<const VS_FIXEDFILEINFO*>(root);
        version[0] = HIWORD(info->dwFileVersionMS);
        version[1] = LOWORD(info->dwFileVersionMS);
        version[2] = HIWORD(info->dwFileVersionLS);
        version[3] = LOWORD(info->dwFileVersionLS);
    }
    return true;
}

bool os_version(OsVersion& out)
{
    OSVERSIONINFOA info{};
    static_assert(sizeof info == 148);
    info.dwOSVersionInfoSize = sizeof info;
    // Deprecated, but it is the record the log banner describes.
#ifdef _MSC_VER
#pragma warning(suppress : 4996)
#endif
    if (!GetVersionExA(&info)) {
        return false;
    }
    out.major = info.dwMajorVersion;
    out.minor = info.dwMinorVersion;
    out.build = info.dwBuildNumber;
    out.platform_id = info.dwPlatformId;
    out.service_pack = info.szCSDVersion;
    return true;
}

}  // namespace platform
