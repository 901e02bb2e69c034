// Windows' part of the store's owner lock: its folder in the user's local
// application data.
#include <filesystem>
#include <optional>
#include <system_error>

#include "certprop/store_owner.h"
#include "certprop/store_owner_folder.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace store_owner {

const char kOwnerPathSeparator = '\\';

std::string owner_folder()
{
    const std::optional<std::string> local = platform::get_env("LOCALAPPDATA");
    return local && !local->empty() ? *local + "\\pellomar" : std::string();
}

bool make_owner_folder(const std::string& folder)
{
    std::error_code error;
    std::filesystem::create_directories(platform::file_path(folder), error);
    return std::filesystem::is_directory(platform::file_path(folder), error);
}

}  // namespace store_owner
