// The owner lock and the run markers in a folder of the test's own.
#include "certprop/store_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "testsupport/environment.h"
#include "testsupport/temp_dir.h"

namespace {

#if defined(_WIN32)
constexpr char kDataVariable[] = "LOCALAPPDATA";
#else
constexpr char kDataVariable[] = "XDG_DATA_HOME";
#endif

const std::string kT1(40, 'A');
const std::string kT2(40, 'B');
const std::string kT3(40, 'C');

void write_marker(const std::string& name, const std::string& text)
{
    std::ofstream(std::filesystem::path(store_owner::owner_folder()) / name, std::ios::binary) << text;
}

std::vector<store_owner::RunMarker> markers_by_pid()
{
    std::vector<store_owner::RunMarker> markers = store_owner::read_markers();
    std::sort(markers.begin(), markers.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return markers;
}

TEST(StoreOwner, MarkerNamesTheRunsCertificatesUntilItsCspIsForgotten)
{
    TempDir home;
    set_test_env(kDataVariable, home.path().string());
    std::filesystem::create_directories(store_owner::owner_folder());
    // What two runs that died left: one of the same CSP, one of another.
    write_marker("run-1-1.marker", "pid 1\ncsp Kit CSP\ncert " + kT1 + "\n");
    write_marker("run-2-2.marker", "pid 2\ncsp Other\n");

    store_owner::note_certificate("Kit CSP", kT1);  // without the owner lock: no marker
    ASSERT_EQ(store_owner::read_markers().size(), 2u);

    ASSERT_TRUE(store_owner::hold_owner_lock(0));
    platform::LockedAppendFile other;
    EXPECT_EQ(store_owner::take_owner_lock(other), platform::AppendOpen::busy);

    store_owner::note_certificate("Kit CSP", kT1);
    store_owner::note_certificate("Kit CSP", kT2);
    std::vector<store_owner::RunMarker> markers = markers_by_pid();
    ASSERT_EQ(markers.size(), 3u);
    EXPECT_EQ(markers.back().pid, platform::process_id());
    EXPECT_EQ(markers.back().csp, "Kit CSP");
    EXPECT_EQ(markers.back().thumbprints, (std::vector<std::string>{kT1, kT2}));

    // The complete removal of the CSP's certificates: this run's marker and
    // the dead run's of the same CSP go, the other stays.
    store_owner::forget_certificates("Kit CSP");
    markers = markers_by_pid();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].csp, "Other");

    store_owner::note_certificate("Kit CSP", kT3);
    markers = markers_by_pid();
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers.back().thumbprints, std::vector<std::string>{kT3});
    store_owner::forget_certificates("Kit CSP");
}

TEST(StoreOwner, MarkerTextReadBack)
{
    struct Case {
        const char* text;
        bool readable;
        const char* csp;
        std::vector<std::string> thumbprints;
    };
    const Case cases[] = {
        {"pid 7\ncsp A B\ncert AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\ncert BBBB",
         true,
         "A B",
         {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},                      // the last line cut short
        {"", true, "", {}},                                                  // cut before its first line
        {"cert AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", false, "", {}},  // certificates of no CSP
        {"csp x\ncert aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", true, "x", {}},
    };
    for (const Case& c : cases) {
        const std::optional<store_owner::RunMarker> marker = store_owner::parse_marker(c.text);
        ASSERT_EQ(marker.has_value(), c.readable) << c.text;
        if (marker) {
            EXPECT_EQ(marker->csp, c.csp) << c.text;
            EXPECT_EQ(marker->thumbprints, c.thumbprints) << c.text;
        }
    }
}

}  // namespace
