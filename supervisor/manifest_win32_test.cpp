// The application manifest that every program of the Windows build carries.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kSupportedOs[] = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10 and 11
};

// The folder of this test program, beside pellomar.exe, with a trailing
// separator.
std::string program_folder()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    return folder.erase(folder.find_last_of("\\/") + 1);
}

// The manifest resource (RT_MANIFEST, id 1) of the module; empty when it has
// none.
std::string manifest_of(HMODULE module)
{
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) {
        return {};
    }
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

}  // namespace

TEST(ManifestWin32, EveryProgramRunsAsInvokerOnEachSupportedWindows)
{
    for (const char* program :
         {"pellomar.exe", "..\\tools\\logreader\\pellomar-logread.exe", "..\\tools\\certs\\pellomar-certs.exe",
          "..\\testkit\\vscard-server.exe", "..\\testkit\\vtoken-server.exe"}) {
        HMODULE module = LoadLibraryExA((program_folder() + program).c_str(), nullptr,
                                        LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << program << ": error " << GetLastError();
        const std::string manifest = manifest_of(module);
        FreeLibrary(module);
        ASSERT_FALSE(manifest.empty()) << program << " has no manifest";
        for (const char* id : kSupportedOs) {
            EXPECT_NE(manifest.find(id), std::string::npos) << program << " lacks " << id;
        }
        EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << program;
        EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << program;
    }
    EXPECT_FALSE(manifest_of(GetModuleHandleA(nullptr)).empty()) << "the test program has no manifest";
}

// With the manifest, the version the program is told is the system's own,
// as the kernel reports it (without, Windows 8.1 and later answer 6.2).
TEST(ManifestWin32, TheSystemReportsItsOwnVersion)
{
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto rtl_get_version = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlGetVersion")));
    ASSERT_NE(rtl_get_version, nullptr);
    OSVERSIONINFOW system{};
    system.dwOSVersionInfoSize = sizeof system;
    ASSERT_EQ(rtl_get_version(&system), 0);
    OSVERSIONINFOA told{};
    told.dwOSVersionInfoSize = sizeof told;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&told));
#pragma GCC diagnostic pop
    EXPECT_EQ(told.dwMajorVersion, system.dwMajorVersion);
    EXPECT_EQ(told.dwMinorVersion, system.dwMinorVersion);
    EXPECT_EQ(told.dwBuildNumber, system.dwBuildNumber);
}
