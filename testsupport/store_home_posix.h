// A Linux user store of a test's own.
#pragma once

#include <filesystem>

// A fresh folder whose "data" is this process's XDG_DATA_HOME, so that the
// user store opens at store_dir(). It lies under /tmp, not under TMPDIR: a
// test that gives the folder to nobody and becomes nobody must still reach
// it. Removed with its contents at the end of the scope, after the store's
// folders get back the modes a test may have taken away.
class StoreHome {
public:
    StoreHome();
    ~StoreHome();
    StoreHome(const StoreHome&) = delete;
    StoreHome& operator=(const StoreHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path store_dir() const { return root_ / "data" / "pellomar" / "MY" / ".Default"; }

private:
    std::filesystem::path root_;
};
