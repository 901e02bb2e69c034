#include "testsupport/temp_dir.h"

#include <atomic>
#include <system_error>

#include "platform/clock.h"

TempDir::TempDir()
{
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("pm_test." + std::to_string(platform::process_id()) + "." + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
