// The one owner of each kind of Win32 resource (for code that is Windows only).
#pragma once

#include <windows.h>

#include <memory>

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};

// A kernel object handle, closed when its owner goes. Null is none: a call
// that fails with INVALID_HANDLE_VALUE is stored as null (see owned_unless_invalid).
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// A handle from a call that fails with INVALID_HANDLE_VALUE rather than null
// (CreateFile, CreateToolhelp32Snapshot).
inline UniqueHandle owned_unless_invalid(HANDLE handle)
{
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Memory that the system allocated with LocalAlloc for the caller (SDDL
// conversions, security descriptors), freed when its owner goes.
using UniqueLocal = std::unique_ptr<void, LocalFreer>;
