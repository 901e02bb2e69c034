// The access list of a new key file on Windows.
#pragma once

#include <windows.h>

#include <memory>

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalDescriptor = std::unique_ptr<void, LocalFreer>;

// A security descriptor whose protected DACL (nothing inherited from the
// folder) gives full access to the current user and the administrators, and
// none to anyone else. Null on failure, with GetLastError saying why.
LocalDescriptor private_file_descriptor();
