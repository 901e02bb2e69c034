#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/library.h"
#include "platform/posix/path_trust.h"
#include "platform/small_file.h"
#include "testsupport/temp_dir.h"

namespace {

void write(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The walk resolves links and ".." as the kernel does, on descriptors: each
// case reads "in" through a path of links and gives the file's text, or the
// refusal, or the system's error.
TEST(PathWalk, LinksAndDotsLeadWhereTheKernelWouldAndOpenFoldersStopThem)
{
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        const char* path;  // below the test's folder
        std::function<void(const fs::path& dir)> make;
        std::string result;  // the text read, "refused: ..." ("DIR": the test's folder) or "error: <errno>"
    } cases[] = {
        {"a relative link through ..", "a/in",
         [](const fs::path& dir) {
             fs::create_directories(dir / "a");
             fs::create_directories(dir / "b");
             write(dir / "b" / "f", "b's");
             fs::create_symlink("../b/f", dir / "a" / "in");
         },
         "b's"},
        {"a link to a folder, then .. from its target", "a/../in",
         [](const fs::path& dir) {
             fs::create_directories(dir / "x" / "sub");
             write(dir / "x" / "in", "x's");
             fs::create_symlink(dir / "x" / "sub", dir / "a");  // "a/../in" is "x/in"
         },
         "x's"},
        {"a chain of links into a folder that others may write", "in",
         [](const fs::path& dir) {
             fs::create_directories(dir / "open");
             fs::permissions(dir / "open", fs::perms::all);
             write(dir / "open" / "f", "planted");
             fs::create_symlink(dir / "open" / "f", dir / "l2");
             fs::create_symlink("l2", dir / "in");
         },
         "refused: its folder 'DIR/open' is not safe: group or others may write it; fix: chmod go-w 'DIR/open'"},
        {"a link that leads to itself", "in", [](const fs::path& dir) { fs::create_symlink("in", dir / "in"); },
         "error: " + std::to_string(ELOOP)},
        {"nothing there", "in", [](const fs::path&) {}, "error: " + std::to_string(ENOENT)},
    };
    for (const auto& c : cases) {
        TempDir temp;
        c.make(temp.path());
        const std::string path = temp.path().string() + "/" + c.path;
        platform::CheckedFile file = platform::open_checked_file(path, platform::Opening::read);
        std::string result;
        if (file.fd.valid()) {
            char text[64] = {};
            result.assign(text, static_cast<std::size_t>(std::max<ssize_t>(0, read(file.fd.get(), text, sizeof text))));
        } else if (!file.refusal.empty()) {
            result = "refused: " + file.refusal;
        } else {
            result = "error: " + std::to_string(file.error);
        }
        std::string expected = c.result;
        for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;) {
            expected.replace(at, 3, temp.path().string());
        }
        EXPECT_EQ(result, expected) << c.name;
    }
}

// A library given by its path loads from the checked descriptor; the
// loader's words name the path, not the descriptor.
TEST(LoadLibraryPosix, ALibraryThatOthersCouldChangeIsNotLoaded)
{
    TempDir temp;
    const std::string library = temp.file("libnot-elf.so");
    write(library, "not a library");
    chmod(library.c_str(), 0666);
    EXPECT_FALSE(platform::load_library(library.c_str()));
    EXPECT_EQ(platform::library_error_text(),
              "not loaded: group or others may write it; fix: chmod go-w '" + library + "'");
    chmod(library.c_str(), 0644);
    EXPECT_FALSE(platform::load_library(library.c_str()));
    const std::string error = platform::library_error_text();
    EXPECT_NE(error.find(library + ": "), std::string::npos) << error;
    EXPECT_EQ(error.find("/proc/self/fd"), std::string::npos) << error;
    EXPECT_TRUE(platform::load_library("libm.so.6"));
}

// Two libraries loaded one after the other by their paths are each their
// own, although the loader meets both through a descriptor's name.
TEST(LoadLibraryPosix, LibrariesLoadedByPathStayApart)
{
    const platform::Library first = platform::load_library(PLATFORM_TEST_WITHOUT_EXPORT);
    const platform::Library second = platform::load_library(PLATFORM_TEST_WITH_EXPORT);
    ASSERT_TRUE(first) << platform::library_error_text();
    ASSERT_TRUE(second) << platform::library_error_text();
    EXPECT_EQ(platform::library_symbol(first, "C_GetTInterface"), nullptr);
    EXPECT_NE(platform::library_symbol(second, "C_GetTInterface"), nullptr);
}

}  // namespace
