// Linux's part of the store's owner lock: its folder beside the store.
#include <sys/stat.h>

#include <cerrno>

#include "certprop/store_owner.h"
#include "certprop/store_owner_folder.h"
#include "platform/posix/paths.h"

namespace store_owner {

const char kOwnerPathSeparator = '/';

std::string owner_folder()
{
    return platform::xdg_user_dir("XDG_DATA_HOME", ".local/share") + "/pellomar";
}

bool make_owner_folder(const std::string& folder)
{
    for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
        mkdir(folder.substr(0, slash).c_str(), 0700);
    }
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace store_owner
