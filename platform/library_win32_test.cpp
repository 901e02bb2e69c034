// Loading a library by its full path: its imports come from its own folder,
// the system folders and PATH, as in any other program, and never from the
// current directory.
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

    // The companion that answers otherwise, under its real name.
    bool plant_companion() const
    {
        return CopyFileA(kit_file("planted\\kit_sibling_dep.dll").c_str(), (path_ + "kit_sibling_dep.dll").c_str(),
                         FALSE);
    }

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

// PATH with a folder in front, restored at the end of the scope.
class PathInFront {
public:
    explicit PathInFront(const std::string& folder)
    {
        char old[32767];
        const DWORD length = GetEnvironmentVariableA("PATH", old, sizeof old);
        old_.assign(old, length < sizeof old ? length : 0);
        SetEnvironmentVariableA("PATH", (folder + ";" + old_).c_str());
    }
    PathInFront(const PathInFront&) = delete;
    PathInFront& operator=(const PathInFront&) = delete;
    ~PathInFront() { SetEnvironmentVariableA("PATH", old_.c_str()); }

private:
    std::string old_;
};

// kit_sibling.dll by its full path, its companion beside it, in a folder on
// PATH, or nowhere; a planted companion in the current folder each time. The
// value shows which companion it took: 42 its own, 667 the planted one.
TEST(LoadLibraryWin32, ImportsComeFromTheOwnFolderOrPathNeverFromTheCurrentOne)
{
    platform::search_libraries_in_safe_folders();
    const struct {
        const char* name;
        bool beside;
        bool on_path;
    } cases[] = {
        {"companion beside", true, false},
        {"companion on PATH", false, true},
        {"companion only planted", false, false},
    };
    for (const auto& c : cases) {
        TempFolder library_folder("lib");
        TempFolder path_folder("path");
        TempFolder current("cwd");
        ASSERT_TRUE(library_folder.copy_in("kit_sibling.dll"));
        ASSERT_TRUE(!c.beside || library_folder.copy_in("kit_sibling_dep.dll"));
        ASSERT_TRUE(!c.on_path || path_folder.copy_in("kit_sibling_dep.dll"));
        ASSERT_TRUE(current.plant_companion());
        PathInFront on_path(path_folder.path());
        CurrentDirectory in_current(current.path());

        const platform::Library lib = platform::load_library((library_folder.path() + "kit_sibling.dll").c_str());
        const DWORD error = GetLastError();
        if (!c.beside && !c.on_path) {
            EXPECT_FALSE(lib) << c.name << ": the import came from the current directory";
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << c.name;
        } else {
            ASSERT_TRUE(lib) << c.name << ": error " << error;
            auto* value = reinterpret_cast<int (*)()>(platform::library_symbol(lib, "kit_sibling_value"));
            ASSERT_NE(value, nullptr) << c.name;
            EXPECT_EQ(value(), 42) << c.name << ": 667 is the planted companion";
        }
        if (lib) {
            FreeLibrary(static_cast<HMODULE>(lib.os_handle));  // its companion goes with it
        }
    }
}

TEST(SearchLibrariesInSafeFolders, ABareNameIsNoLongerFoundInTheCurrentDirectory)
{
    TempFolder current("bare");
    ASSERT_TRUE(current.copy_in("kit_sibling_dep.dll"));
    CurrentDirectory in_current(current.path());

    SetDllDirectoryA(nullptr);  // the default search, whatever an earlier test set
    HMODULE before = LoadLibraryA("kit_sibling_dep.dll");
    ASSERT_NE(before, nullptr) << "the current directory is not searched even by default";
    FreeLibrary(before);

    platform::search_libraries_in_safe_folders();
    HMODULE after = LoadLibraryA("kit_sibling_dep.dll");
    EXPECT_EQ(after, nullptr) << "a bare name was still found in the current directory";
    if (after != nullptr) {
        FreeLibrary(after);
    }
}
