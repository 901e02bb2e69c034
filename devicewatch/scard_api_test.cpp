/*
 * Checks how loadAltScard binds the entry points, using small fixture libraries that export
 * different sets of names. The fixture functions return a value that tells which export was
 * called, so calling through g_scard shows which name was bound. The log is checked as well,
 * because its labels stay the same whichever name was found. g_scard is global and keeps its
 * library between calls, so the fixture clears it before each test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devicewatch/scard_api.h"
#include "testsupport/fake_pcsc.h"

namespace {

class BindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With a library still set, loadAltScard would skip loading and keep the entry points of
        // the test before.
        g_scard = ScardApi{};
        clear_logged_lines();
    }
};

// The nine address lines, without the addresses.
std::vector<std::string> entry_labels()
{
    std::vector<std::string> labels;
    for (const std::string& text : log_texts(5)) {
        const std::size_t at = text.find(" @ ");
        // The "loaded @" line also holds the marker, so the prefix is needed to leave it out. The
        // addresses are cut off because they change from run to run.
        if (text.rfind("loadAltScard(): pSCard", 0) == 0 && at != std::string::npos) {
            labels.push_back(text.substr(0, at));
        }
    }
    return labels;
}

// The labels are the names looked up first, in binding order, so one list serves for the libraries
// with plain names too.
const std::vector<std::string> kLabels = {
    "loadAltScard(): pSCardEstablishContext", "loadAltScard(): pSCardListReadersA",
    "loadAltScard(): pSCardReleaseContext",   "loadAltScard(): pSCardConnectA",
    "loadAltScard(): pSCardDisconnect",       "loadAltScard(): pSCardReconnect",
    "loadAltScard(): pSCardGetStatusChangeA", "loadAltScard(): pSCardStatusA",
    "loadAltScard(): pSCardControl",
};

TEST_F(BindTest, BothNameFormsBindTheSuffixedOnesAndSCardControl)
{
    ASSERT_EQ(loadAltScard(FIXTURE_LIBRARY_BOTH), 1);
    // 'A' stands for the suffixed export and 'P' for the plain one; SCardControl gives 1 and
    // SCardControl132 gives 132.
    EXPECT_EQ(g_scard.SCardListReaders(0, nullptr, nullptr, nullptr), 'A');
    EXPECT_EQ(g_scard.SCardConnect(0, nullptr, 0, 0, nullptr, nullptr), 'A');
    EXPECT_EQ(g_scard.SCardGetStatusChange(0, 0, nullptr, 0), 'A');
    EXPECT_EQ(g_scard.SCardStatus(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 'A');
    EXPECT_EQ(g_scard.SCardControl(0, 0, nullptr, 0, nullptr, 0, nullptr), 1);

    const std::vector<std::string> texts = log_texts(5);
    // Three lines about loading, then nine with addresses.
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts[0], std::string("loadAltScard(): szAltScard=") + FIXTURE_LIBRARY_BOTH);
    EXPECT_EQ(texts[1], std::string("loadAltScard(): loading ") + FIXTURE_LIBRARY_BOTH);
    EXPECT_EQ(texts[2].rfind("loadAltScard(): loaded @ ", 0), 0u);
    EXPECT_EQ(entry_labels(), kLabels);
}

TEST_F(BindTest, PlainNamesAndSCardControl132BindUnderTheFixedLabels)
{
    ASSERT_EQ(loadAltScard(FIXTURE_LIBRARY_PLAIN_NAMES), 1);
    // The suffixed names are missing here, so the second lookup under the alternative name
    // supplies these entries.
    EXPECT_EQ(g_scard.SCardListReaders(0, nullptr, nullptr, nullptr), 'P');
    EXPECT_EQ(g_scard.SCardConnect(0, nullptr, 0, 0, nullptr, nullptr), 'P');
    EXPECT_EQ(g_scard.SCardGetStatusChange(0, 0, nullptr, 0), 'P');
    EXPECT_EQ(g_scard.SCardStatus(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 'P');
    EXPECT_EQ(g_scard.SCardControl(0, 0, nullptr, 0, nullptr, 0, nullptr), 132);
    EXPECT_EQ(entry_labels(), kLabels);
}

TEST_F(BindTest, OptionalEntriesPlayNoPartInTheResult)
{
    // The result counts the required entries alone; the two optional ones stay null, so a caller
    // must test them before use.
    EXPECT_EQ(loadAltScard(FIXTURE_LIBRARY_REQUIRED_ONLY), 1);
    EXPECT_EQ(g_scard.SCardStatus, nullptr);
    EXPECT_EQ(g_scard.SCardControl, nullptr);
}

TEST_F(BindTest, MissingSCardReconnectFailsAndKeepsWhatWasFound)
{
    // One missing required entry makes the result 0, but binding does not stop there: the entries
    // after it are still looked up and stored.
    EXPECT_EQ(loadAltScard(FIXTURE_LIBRARY_NO_RECONNECT), 0);
    EXPECT_EQ(g_scard.SCardReconnect, nullptr);
    EXPECT_NE(g_scard.SCardEstablishContext, nullptr);
    EXPECT_NE(g_scard.SCardGetStatusChange, nullptr);
    EXPECT_NE(g_scard.SCardControl, nullptr);
    // The missing entry gets its log line too, with a null address.
    EXPECT_EQ(entry_labels(), kLabels);
}

TEST_F(BindTest, LibraryThatDoesNotLoadResolvesNothing)
{
    EXPECT_EQ(loadAltScard("no-such-pcsc-library"), 0);
    // The "loaded" line is written even when loading fails; the binding and its nine lines are
    // skipped.
    EXPECT_EQ(log_texts(5).size(), 3u);
    EXPECT_FALSE(g_scard.hAltScard);
    EXPECT_EQ(g_scard.SCardEstablishContext, nullptr);
}

TEST_F(BindTest, SecondCallReusesTheLoadedLibrary)
{
    ASSERT_EQ(loadAltScard(FIXTURE_LIBRARY_BOTH), 1);
    const ScardApi first = g_scard;
    clear_logged_lines();

    // The second name is logged but not loaded: a library is already held and its required entries
    // are bound, so that one line is all the call writes.
    EXPECT_EQ(loadAltScard(FIXTURE_LIBRARY_PLAIN_NAMES), 1);
    EXPECT_EQ(log_texts(5),
              std::vector<std::string>{std::string("loadAltScard(): szAltScard=") + FIXTURE_LIBRARY_PLAIN_NAMES});
    EXPECT_EQ(g_scard.hAltScard, first.hAltScard);
    EXPECT_EQ(g_scard.SCardListReaders, first.SCardListReaders);
}

}  // namespace
