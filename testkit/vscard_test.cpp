// The kit's client library against a real vscard-server process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/kit.h"
#include "testkit/loopback.h"
#include "testkit/os.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The same name as the default in KitState, so state files without a readers line still have this
// reader.
const std::string kReader = "VSCard Reader 0";

std::string kit_library(const std::string& name)
{
    return (fs::path(kitos::program_dir()) / (KIT_LIBRARY_PREFIX + name + KIT_LIBRARY_SUFFIX)).string();
}

// A file that cannot be opened gives no lines, which lets a test poll for a file before the server
// has created it.
std::vector<std::string> read_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// rfind with position 0 matches only at the start of the line. Callers end the prefix with a tab,
// so "SCardControl\t" does not match a line of SCardControl132.
bool contains_line(const std::vector<std::string>& lines, const std::string& prefix, const std::string& part)
{
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Gives each test its own directory, state file, port and server process. Tests change the
// server's behaviour by rewriting the state file and then look at the results of client calls and
// at the logs written beside that file.
class VscardTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The counter separates the tests of one process, and the process id separates test
        // processes that run at the same time.
        static int s_count = 0;
        dir_ = fs::temp_directory_path() /
               ("vscard_test_" + std::to_string(kitos::process_id()) + "_" + std::to_string(++s_count));
        fs::create_directories(dir_);
        state_ = (dir_ / "state").string();
        port_ = kitnet::free_port();
        ASSERT_NE(port_, 0);
        // The client learns the port from the environment, so this comes before the first call
        // into the library. The library itself is already loaded, since library_ is a member built
        // before SetUp runs.
        ASSERT_TRUE(kitos::set_env("VSCARD_PORT", std::to_string(port_)));
        // Written before the server starts, so that it finds a state file from the beginning.
        write_state("card=present\n");
        ASSERT_TRUE(library_.loaded()) << kit_library("vscard");
        server_ = start_server();
        ASSERT_TRUE(server_.valid());
    }

    void TearDown() override
    {
        // The server goes first, because its files lie in the directory removed next. The error
        // code keeps a failed removal from throwing out of the teardown.
        server_.terminate();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Replaces the whole file, and keys left out return to their defaults: writing only
    // "card=present" also ends an earlier connect_fail. The temporary stream is closed at the end
    // of the statement, so the text is written out before the next client call.
    void write_state(const std::string& text) { std::ofstream(state_, std::ios::binary | std::ios::trunc) << text; }

    std::vector<std::string> server_command(std::initializer_list<std::string> extra = {}) const
    {
        std::vector<std::string> argv{(fs::path(kitos::program_dir()) / KIT_SERVER_FILE).string(), "--port",
                                      std::to_string(port_), "--state", state_};
        argv.insert(argv.end(), extra);
        return argv;
    }

    // Starts a server and waits until it accepts connections.
    kitos::Child start_server()
    {
        kitos::Child child = kitos::spawn_child(server_command());
        // Up to 250 attempts with pauses of 20 ms give the server at least 5 seconds. A child that
        // could not be spawned ends the loop at once.
        for (int i = 0; i < 250 && child.valid(); ++i) {
            if (kitnet::connect_loopback(port_, 200).valid()) {
                return child;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // ADD_FAILURE marks the test as failed but does not leave the function, which still has to
        // return the child.
        ADD_FAILURE() << "vscard-server did not come up";
        return child;
    }

    // Looks the function up by its exported name and casts it. The cast checks nothing, so the
    // caller must pair each name with its matching type. A missing symbol is recorded as a
    // failure, yet the null pointer is still returned.
    template <class Function>
    Function entry(const char* name, const kitos::Library& library) const
    {
        auto function = reinterpret_cast<Function>(library.symbol(name));
        EXPECT_NE(function, nullptr) << name;
        return function;
    }
    template <class Function>
    Function entry(const char* name) const
    {
        return entry<Function>(name, library_);
    }

    // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
    ScardContext establish()
    {
        ScardContext context = 0;
        EXPECT_EQ(
            entry<PFN_SCardEstablishContext>("SCardEstablishContext")(kScardScopeSystem, nullptr, nullptr, &context),
            kScardSuccess);
        return context;
    }

    // Asks only for the length, by passing no buffer. Besides the length tests, it serves as a
    // cheap probe of whether the server still accepts a context.
    ScardStatus list_length(ScardContext context, ScardWord& length)
    {
        // The call log records the length passed in, and a test looks for length=0 there.
        length = 0;
        return entry<PFN_SCardListReaders>("SCardListReadersA")(context, nullptr, nullptr, &length);
    }

    std::vector<std::string> calls() const { return read_lines(state_ + ".calls"); }

    fs::path dir_;
    std::string state_;
    std::uint16_t port_ = 0;
    kitos::Library library_{kit_library("vscard")};
    kitos::Child server_;
};

TEST_F(VscardTest, ListReadersFollowsTheLengthProtocol)
{
    write_state("readers=" + kReader + "|Second Reader\n");
    ScardContext context = establish();
    auto list = entry<PFN_SCardListReaders>("SCardListReadersA");
    // The expected list has 15 + 1 + 13 + 1 + 1 = 31 characters: each name with its terminator,
    // then one more that ends the list. The terminators are appended as characters because a plain
    // literal would be cut at the first of them.
    const std::string expected = kReader + '\0' + "Second Reader" + '\0' + '\0';

    ScardWord length = 0;
    ASSERT_EQ(list(context, nullptr, nullptr, &length), kScardSuccess);
    EXPECT_EQ(length, expected.size());

    std::vector<char> buffer(expected.size(), 'x');
    // One character too few, 30 for 31: the call must fail and put the needed length back into the
    // variable.
    ScardWord short_length = length - 1;
    EXPECT_EQ(list(context, nullptr, buffer.data(), &short_length), kScardErrInsufficientBuffer);
    EXPECT_EQ(short_length, expected.size());

    ASSERT_EQ(list(context, nullptr, buffer.data(), &length), kScardSuccess);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), expected);

    // A name of 1100 characters needs 1102 with both terminators, so a fixed block of 1024 is too
    // small.
    const std::string long_name(1100, 'r');
    write_state("readers=" + long_name + "\n");
    ScardWord small = 1024;
    std::vector<char> block(1024);
    EXPECT_EQ(list(context, nullptr, block.data(), &small), kScardErrInsufficientBuffer);
    EXPECT_EQ(small, long_name.size() + 2);

    // An empty value parses to an empty reader list, unlike a missing key, which would give the
    // default reader.
    write_state("readers=\n");
    EXPECT_EQ(list_length(context, length), kScardErrNoReadersAvailable);
    EXPECT_TRUE(contains_line(calls(), "SCardListReadersA\t", "\tbuffer=null\tlength=0\t"));
}

TEST_F(VscardTest, StatusChangeReportsTheConfiguredCard)
{
    struct Case {
        std::string state;
        ScardWord event;
        bool atr;
    };
    // The event flags are compared as a whole, so a surplus flag fails a case just as a missing
    // one does.
    const Case cases[] = {
        {"card=present\n", kScardStatePresent | kScardStateChanged, true},
        {"card=absent\n", kScardStateEmpty | kScardStateChanged, false},
        {"card=inuse\n", kScardStateInUse | kScardStateChanged, true},
    };
    ScardContext context = establish();
    auto status_change = entry<PFN_SCardGetStatusChange>("SCardGetStatusChangeA");
    for (const Case& c : cases) {
        write_state(c.state);
        ScardReaderState record{};
        record.szReader = kReader.c_str();
        // The caller claims to know nothing, so any card state counts as a change and the call
        // succeeds even with a time-out of 0.
        record.dwCurrentState = kScardStateUnaware;
        ASSERT_EQ(status_change(context, 0, &record, 1), kScardSuccess) << c.state;
        EXPECT_EQ(record.dwEventState, c.event) << c.state;
        EXPECT_EQ(record.cbAtr != 0, c.atr) << c.state;
    }

    // Nothing changed against what the caller already knows: a time-out.
    ScardReaderState known{};
    known.szReader = kReader.c_str();
    // The last case above left card=inuse in the file, so this is exactly the current state.
    known.dwCurrentState = kScardStateInUse;
    EXPECT_EQ(status_change(context, 0, &known, 1), kScardErrTimeout);

    write_state("card=present\nstatus_fail=1\n");
    ScardReaderState record{};
    record.szReader = kReader.c_str();
    EXPECT_NE(status_change(context, 0, &record, 1), kScardSuccess);
}

TEST_F(VscardTest, ConnectsAndWorksOnTheCard)
{
    ScardContext context = establish();
    auto connect = entry<PFN_SCardConnect>("SCardConnectA");
    ScardHandle card = 0;
    ScardWord protocol = 0;

    write_state("card=absent\n");
    EXPECT_EQ(connect(context, kReader.c_str(), kScardShareShared, 3, &card, &protocol), kScardErrNoSmartcard);
    write_state("card=present\nconnect_fail=1\n");
    EXPECT_NE(connect(context, kReader.c_str(), kScardShareShared, 3, &card, &protocol), kScardSuccess);
    // connect_fail=1 is still in force here, so this also shows that an unknown reader is reported
    // as such ahead of the configured failure.
    EXPECT_EQ(connect(context, "No Such Reader", kScardShareShared, 3, &card, &protocol), kScardErrUnknownReader);

    write_state("card=present\n");
    ASSERT_EQ(connect(context, kReader.c_str(), kScardShareShared, 3, &card, &protocol), kScardSuccess);
    EXPECT_EQ(protocol, kScardProtocolT1);

    char names[64];
    ScardWord names_length = sizeof names;
    ScardWord state = 0;
    unsigned char atr[kScardAtrSize];
    ScardWord atr_length = sizeof atr;
    ASSERT_EQ(entry<PFN_SCardStatus>("SCardStatusA")(card, names, &names_length, &state, &protocol, atr, &atr_length),
              kScardSuccess);
    // The returned length counts both terminators: 15 + 2 = 17.
    EXPECT_EQ(std::string(names, names_length), kReader + '\0' + '\0');
    // The state file sets no atr, so the five bytes of the default in KitState come back.
    EXPECT_EQ(atr_length, 5u);

    EXPECT_EQ(entry<PFN_SCardReconnect>("SCardReconnect")(card, kScardShareShared, 3, 0, &protocol), kScardSuccess);

    std::vector<unsigned char> out(1024);
    // Starts at a value other than 0, so the check below proves that the call wrote the count.
    ScardWord returned = 99;
    EXPECT_EQ(entry<PFN_SCardControl>("SCardControl132")(card, kIoctlSmartcardDisconnectAllCards, "", 0, out.data(),
                                                         1024, &returned),
              kScardSuccess);
    EXPECT_EQ(returned, 0u);

    auto disconnect = entry<PFN_SCardDisconnect>("SCardDisconnect");
    EXPECT_EQ(disconnect(card, kScardLeaveCard), kScardSuccess);
    // The first disconnect has used up the handle, so the same value must now be refused.
    EXPECT_EQ(disconnect(card, kScardLeaveCard), kScardErrInvalidHandle);
    // Handle 0 is refused, but the call must still appear in the log, which is checked below under
    // the name without the suffix 132.
    EXPECT_EQ(entry<PFN_SCardControl>("SCardControl")(0, kIoctlSmartcardDisconnectAllCards, "", 0, out.data(), 1024,
                                                      &returned),
              kScardErrInvalidHandle);

    std::vector<std::string> log = calls();
    EXPECT_TRUE(contains_line(log, "SCardConnectA\t", "\treader=" + kReader + "\tshare=2\tprotocols=3\t"));
    EXPECT_TRUE(contains_line(log, "SCardControl132\t", "\tcode=0xC105EA11\tin=0\tout=1024\trc=0x00000000"));
    EXPECT_TRUE(contains_line(log, "SCardControl\t", "\tcode=0xC105EA11\t"));
    EXPECT_TRUE(contains_line(log, "SCardDisconnect\t", "\tdisposition=0\trc=0x00000000"));
}

TEST_F(VscardTest, EpochAndRestartMakeContextsStale)
{
    ScardContext context = establish();
    ScardWord length = 0;
    ASSERT_EQ(list_length(context, length), kScardSuccess);

    // The epoch moves from 0 to 1, which invalidates the context issued before; one established
    // afterwards works.
    write_state("card=present\nepoch=1\n");
    EXPECT_EQ(list_length(context, length), kScardErrInvalidHandle);
    ScardContext fresh = establish();
    EXPECT_EQ(list_length(fresh, length), kScardSuccess);

    server_.terminate();
    // The new server uses the same port and a state file that still says epoch=1, so only the
    // restart can make the context stale.
    server_ = start_server();
    EXPECT_EQ(list_length(fresh, length), kScardErrInvalidHandle);
    EXPECT_EQ(list_length(establish(), length), kScardSuccess);
    // Each server start adds one line to this file: the one from SetUp and the restarted one.
    EXPECT_EQ(read_lines(state_ + ".pids").size(), 2u);

    // establish() cannot be used below, since it expects success.
    write_state("no_context=1\n");
    ScardContext none = 0;
    EXPECT_EQ(entry<PFN_SCardEstablishContext>("SCardEstablishContext")(kScardScopeSystem, nullptr, nullptr, &none),
              kScardErrNoService);
}

TEST_F(VscardTest, UnreachableServerGivesNoServiceAtOnce)
{
    // The context is taken while the server still runs, so the failure below comes from the lost
    // server and not from a bad context.
    ScardContext context = establish();
    server_.terminate();
    auto start = std::chrono::steady_clock::now();
    ScardWord length = 0;
    EXPECT_EQ(list_length(context, length), kScardErrNoService);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(VscardTest, SecondServerOnTheSamePortExitsWithOne)
{
    // The fixture's server already holds the port.
    EXPECT_EQ(kitos::spawn_child(server_command()).wait_exit(10000), 1);

    // A server that never listens keeps running and still records itself.
    // A slow start (Wine, a loaded machine) may take seconds to get there.
    kitos::Child silent = kitos::spawn_child(server_command({"--no-listen"}));
    // Waits up to 500 times 20 ms, about 10 seconds. The third line is the awaited one: the
    // fixture's server and the refused one have written theirs already.
    for (int i = 0; i < 500 && read_lines(state_ + ".pids").size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_lines(state_ + ".pids").size(), 3u);
    // After the wait the server has still not exited, so there is no exit code and -1 comes back.
    EXPECT_EQ(silent.wait_exit(300), -1);
}

TEST_F(VscardTest, VariantsExportTheirOwnNames)
{
    const char* const names[] = {"SCardListReadersA",     "SCardListReaders",     "SCardConnectA",  "SCardConnect",
                                 "SCardGetStatusChangeA", "SCardGetStatusChange", "SCardStatusA",   "SCardStatus",
                                 "SCardReconnect",        "SCardControl",         "SCardControl132"};
    struct Variant {
        const char* library;
        const char* exported;  // one letter per name above: 1 exported, 0 not
    };
    // Each string is read by position in names. "01010101110" means that vscard_plain lacks the
    // four names ending in A and SCardControl132 but exports the other six. Inserting a name above
    // shifts the strings, so both must change together.
    const Variant variants[] = {
        {"vscard", "11111111111"},          {"vscard_plain", "01010101110"},  {"vscard_noreconnect", "11111111011"},
        {"vscard_nostatus", "11111100100"}, {"vscard_ctl132", "11111111101"},
    };
    for (const Variant& variant : variants) {
        kitos::Library library(kit_library(variant.library));
        ASSERT_TRUE(library.loaded()) << variant.library;
        for (const char* common : {"SCardEstablishContext", "SCardReleaseContext", "SCardDisconnect"}) {
            EXPECT_NE(library.symbol(common), nullptr) << variant.library << ' ' << common;
        }
        for (std::size_t i = 0; i < std::size(names); ++i) {
            EXPECT_EQ(library.symbol(names[i]) != nullptr, variant.exported[i] == '1')
                << variant.library << ' ' << names[i];
        }
    }

    // Each export names itself in the call log.
    kitos::Library plain(kit_library("vscard_plain"));
    // This context comes from library_ but is used through the plain library below, so it must be
    // valid across two client libraries that talk to the same server.
    ScardContext context = establish();
    ScardWord length = 0;
    EXPECT_EQ(entry<PFN_SCardListReaders>("SCardListReaders", plain)(context, nullptr, nullptr, &length),
              kScardSuccess);
    EXPECT_TRUE(contains_line(calls(), "SCardListReaders\t", "\tlength=0\t"));

    using GetInterface = int (*)(void**);
    kitos::Library token(kit_library("vtoken"));
    void* slot = nullptr;
    EXPECT_EQ(entry<GetInterface>("C_GetTInterface", token)(&slot), 0);
    EXPECT_NE(slot, nullptr);
    // The counterpart: this build of the token library must lack the export.
    EXPECT_EQ(kitos::Library(kit_library("vtoken_noexport")).symbol("C_GetTInterface"), nullptr);
}

}  // namespace
