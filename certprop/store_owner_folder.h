// Where the store's owner lock and markers live: one half a system.
#pragma once

#include <string>

namespace store_owner {

// What joins the folder and a file's name.
extern const char kOwnerPathSeparator;

// Creates the folder (and the missing ones above it) for this user only.
bool make_owner_folder(const std::string& folder);

}  // namespace store_owner
