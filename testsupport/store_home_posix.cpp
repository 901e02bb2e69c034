/*
 * Creates the test's folder and sets the environment variable in the constructor; the destructor
 * collects errors in a code, as it must not throw.
 */
#include "testsupport/store_home_posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

StoreHome::StoreHome()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/pm-store-home-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error(std::string("StoreHome: mkdtemp failed: ") + std::strerror(errno));
    }
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
}

StoreHome::~StoreHome()
{
    std::error_code ignored;
    for (const fs::path& folder : {store_dir(), store_dir().parent_path()}) {
        fs::permissions(folder, fs::perms::owner_all, ignored);
    }
    fs::remove_all(root_, ignored);
}
