#include "testsupport/temp_dir.h"

#include <atomic>
#include <system_error>

#include "platform/clock.h"

TempDir::TempDir()
{
    static std::atomic<int> counter{0};
    // Process ids come round again: a folder that an earlier process of this
    // id left behind is not taken over, the next count is tried instead.
    do {
        path_ = std::filesystem::temp_directory_path() /
                ("pm_test." + std::to_string(platform::process_id()) + "." + std::to_string(counter++));
    } while (!std::filesystem::create_directory(path_));
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
