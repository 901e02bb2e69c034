// A private temporary folder for a test.
#pragma once

#include <filesystem>
#include <string>

// A fresh folder under the system's temporary folder, named for this process
// and a count, so that tests running at once never share one; removed with
// its contents at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
