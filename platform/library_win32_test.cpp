// Loading a library by its full path: its imports come from its own folder,
// never from the current directory.
#include "platform/library.h"
#include "platform/process_mode.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The folder of this test program, with a trailing separator.
std::string program_folder()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    // Erasing from one past the last separator keeps the separator: "C:\bin\t.exe" gives
    // "C:\bin\".
    return folder.erase(folder.find_last_of("\\/") + 1);
}

// The kit's library pair, built in the testkit folder beside this program's.
std::string kit_file(const char* name)
{
    return program_folder() + "..\\testkit\\" + name;
}

// A new empty folder under the temporary folder, removed with what it holds.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag)
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        // GetTempPathA ends its path with a backslash, so the name follows directly. The process
        // id keeps parallel runs apart, and the tag the folders of one run.
        path_ = std::string(temp) + "pm-library-" + tag + "-" + std::to_string(GetCurrentProcessId()) + "\\";
        CreateDirectoryA(path_.c_str(), nullptr);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder()
    {
        // RemoveDirectoryA removes only an empty folder, so the files go first. A library that is
        // still loaded cannot be deleted, which is why the tests free theirs before the folder
        // goes out of scope.
        for (const char* name : {"kit_sibling.dll", "kit_sibling_dep.dll"}) {
            DeleteFileA((path_ + name).c_str());
        }
        RemoveDirectoryA(path_.c_str());
    }

    const std::string& path() const { return path_; }

    // FALSE lets the copy replace a file left by an earlier run.
    bool copy_in(const char* name) const { return CopyFileA(kit_file(name).c_str(), (path_ + name).c_str(), FALSE); }

private:
    std::string path_;
};

// Runs with another current directory and restores the old one.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::string& path)
    {
        GetCurrentDirectoryA(MAX_PATH, old_);
        SetCurrentDirectoryA(path.c_str());
    }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;
    ~CurrentDirectory() { SetCurrentDirectoryA(old_); }

private:
    char old_[MAX_PATH]{};
};

}  // namespace

TEST(LoadLibraryWin32, FullPathFindsTheImportsInTheLibrarysOwnFolder)
{
    TempFolder folder("own");
    ASSERT_TRUE(folder.copy_in("kit_sibling.dll"));
    ASSERT_TRUE(folder.copy_in("kit_sibling_dep.dll"));

    const platform::Library lib = platform::load_library((folder.path() + "kit_sibling.dll").c_str());
    ASSERT_TRUE(lib) << "error " << GetLastError();
    auto* value = reinterpret_cast<int (*)()>(platform::library_symbol(lib, "kit_sibling_value"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 42);
    FreeLibrary(static_cast<HMODULE>(lib.os_handle));
}

TEST(LoadLibraryWin32, FullPathNeverTakesAnImportFromTheCurrentDirectory)
{
    TempFolder library_folder("lib");
    TempFolder current("cwd");
    ASSERT_TRUE(library_folder.copy_in("kit_sibling.dll"));
    ASSERT_TRUE(current.copy_in("kit_sibling_dep.dll"));
    // Declared after the folders and so destroyed before them: Windows does not remove a folder
    // that is still a process's current directory.
    CurrentDirectory in_current(current.path());

    // The library file itself exists, but its import lies only in the current directory; Windows
    // reports a missing import with the same ERROR_MOD_NOT_FOUND as a missing library.
    const platform::Library lib = platform::load_library((library_folder.path() + "kit_sibling.dll").c_str());
    EXPECT_FALSE(lib) << "the import came from the current directory";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    if (lib) {
        FreeLibrary(static_cast<HMODULE>(lib.os_handle));
    }
}

TEST(SearchLibrariesInSafeFolders, ABareNameIsNoLongerFoundInTheCurrentDirectory)
{
    TempFolder current("bare");
    ASSERT_TRUE(current.copy_in("kit_sibling_dep.dll"));
    CurrentDirectory in_current(current.path());

    // Loaded once before the change to show that the current directory is searched by default;
    // without this, the null expected below would prove nothing.
    HMODULE before = LoadLibraryA("kit_sibling_dep.dll");
    ASSERT_NE(before, nullptr) << "the current directory is not searched even by default";
    // Must be freed before the second try: LoadLibraryA returns a module already loaded under the
    // same bare name without searching, so that load would succeed whatever the search order.
    FreeLibrary(before);

    platform::search_libraries_in_safe_folders();
    HMODULE after = LoadLibraryA("kit_sibling_dep.dll");
    EXPECT_EQ(after, nullptr) << "a bare name was still found in the current directory";
    if (after != nullptr) {
        FreeLibrary(after);
    }
}
