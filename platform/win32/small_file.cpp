// The Windows part of platform/small_file.h:
// reading a small file of settings whole.
#include "platform/small_file.h"

#include <windows.h>

#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace platform {

// The owners are the administrators' (README): no walk.
SmallFileRead read_small_file(const std::string& path, std::size_t max_bytes, FileOwners, std::string& bytes,
                              std::string&)
{
    bytes.clear();
    // A folder does not open without FILE_FLAG_BACKUP_SEMANTICS; a pipe or a
    // device opens, and is refused before it is read.
    const UniqueHandle owned = owned_unless_invalid(
        CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!owned) {
        return SmallFileRead::cannot_open;
    }
    HANDLE file = owned.get();
    SmallFileRead result = GetFileType(file) == FILE_TYPE_DISK ? SmallFileRead::read : SmallFileRead::not_regular;
    char piece[512];
    while (result == SmallFileRead::read) {
        DWORD got = 0;
        if (!ReadFile(file, piece, sizeof piece, &got, nullptr)) {
            result = SmallFileRead::failed;
            break;
        }
        if (got == 0) {
            break;
        }
        if (bytes.size() + got > max_bytes) {
            result = SmallFileRead::too_long;
            break;
        }
        bytes.append(piece, got);
    }
    if (result != SmallFileRead::read) {
        bytes.clear();
    }
    return result;
}

}  // namespace platform
