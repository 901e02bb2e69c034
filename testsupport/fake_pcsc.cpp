#include "testsupport/fake_pcsc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "certprop/certprop.h"
#include "devicewatch/card.h"
#include "devicewatch/device_state.h"
#include "devicewatch/scard_api.h"

FakePcsc g_fake;
std::int64_t g_now = 0;
int g_clock_reads = 0;

std::string hex(unsigned long long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", value);
    return text;
}

// Each name keeps its terminating NUL and one more ends the list, so "Reader A" takes 8 + 1 + 1 =
// 10 bytes. With no names the string stays empty, which fake_list_readers answers with
// kScardErrNoReadersAvailable.
void set_readers(std::initializer_list<const char*> names)
{
    g_fake.readers.clear();
    for (const char* name : names) {
        g_fake.readers += name;
        g_fake.readers += '\0';
    }
    if (!g_fake.readers.empty()) {
        g_fake.readers += '\0';
    }
}

int change_vreader(int flag)
{
    g_fake.events.push_back("change_vreader(" + std::to_string(flag) + ")");
    // Stored before returning, so the caller finds the new command as soon as this call ends; a
    // negative value leaves s_command alone.
    if (g_fake.command_during_change_vreader >= 0) {
        s_command = g_fake.command_during_change_vreader;
    }
    return 0;
}

namespace {

// Throwing leaves the calling code at once, as an exit would, but lets the test catch the signal
// and carry on.
void exit_by_throwing(int signal)
{
    throw ShutdownCalled{signal};
}

std::int64_t fake_clock()
{
    ++g_clock_reads;
    return g_now;
}

ScardStatus SCARD_CALL fake_establish(ScardWord, const void*, const void*, ScardContext* context)
{
    g_fake.events.push_back("establish");
    if (!g_fake.server_up) {
        return g_fake.establish_error;
    }
    *context = g_fake.live_context;
    return kScardSuccess;
}

ScardStatus SCARD_CALL fake_list_readers(ScardContext context, const char*, char* readers, ScardWord* length)
{
    // Changing live_context is enough to make a context handed out earlier invalid.
    if (!g_fake.server_up || context != g_fake.live_context) {
        return kScardErrInvalidHandle;
    }
    if (g_fake.readers.empty()) {
        return kScardErrNoReadersAvailable;
    }
    const ScardWord size = static_cast<ScardWord>(g_fake.readers.size());
    // A null buffer only asks for the size, which includes both terminators; a buffer that is too
    // small leaves *length unchanged.
    if (readers != nullptr) {
        if (*length < size) {
            return kScardErrInsufficientBuffer;
        }
        std::copy_n(g_fake.readers.data(), size, readers);
    }
    *length = size;
    return kScardSuccess;
}

ScardStatus SCARD_CALL fake_release(ScardContext context)
{
    g_fake.events.push_back("release " + hex(context));
    return kScardSuccess;
}

ScardStatus SCARD_CALL fake_connect(ScardContext, const char* reader, ScardWord share, ScardWord protocols,
                                    ScardHandle* card, ScardWord* active)
{
    // Counted and logged before the result is chosen, so failed attempts show up too.
    ++g_fake.connects;
    g_fake.events.push_back(std::string("connect ") + reader);
    EXPECT_EQ(share, kScardShareShared);
    EXPECT_EQ(protocols, kScardProtocolT0 | kScardProtocolT1);
    if (g_fake.connect_result != kScardSuccess) {
        return g_fake.connect_result;
    }
    *card = g_fake.next_card;
    *active = kScardProtocolT1;
    return kScardSuccess;
}

ScardStatus SCARD_CALL fake_disconnect(ScardHandle card, ScardWord disposition)
{
    EXPECT_EQ(disposition, kScardLeaveCard);
    g_fake.events.push_back("disconnect " + hex(card));
    return kScardSuccess;
}

ScardStatus SCARD_CALL fake_reconnect(ScardHandle, ScardWord, ScardWord, ScardWord, ScardWord*)
{
    ADD_FAILURE() << "nothing reconnects";
    return kScardSuccess;
}

ScardStatus SCARD_CALL fake_status_change(ScardContext, ScardWord timeout, ScardReaderState* states, ScardWord count)
{
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(states[0].dwCurrentState, kScardStateUnaware);
    // Recorded ahead of the scripted failure, so a failing query can still be inspected;
    // dwEventState is written only on success.
    g_fake.status_reader = states[0].szReader;
    g_fake.status_timeout = timeout;
    if (g_fake.status_change_result != kScardSuccess) {
        return g_fake.status_change_result;
    }
    states[0].dwEventState = g_fake.event_state;
    return kScardSuccess;
}

ScardStatus SCARD_CALL fake_control(ScardHandle card, ScardWord code, const void*, ScardWord in_length, void*,
                                    ScardWord out_size, ScardWord*)
{
    EXPECT_EQ(code, kIoctlSmartcardDisconnectAllCards);
    EXPECT_EQ(in_length, 0u);
    EXPECT_EQ(out_size, 1024u);
    g_fake.events.push_back("control " + hex(card));
    return kScardSuccess;
}

}  // namespace

void reset_device_watch(bool (*read_stdin_line)(char* buf, std::size_t size))
{
    g_fake = FakePcsc{};
    set_readers({"Reader A"});
    clear_logged_lines();
    g_now = 1'700'000'000;
    g_clock_reads = 0;
    g_scard = ScardApi{};
    g_scard.SCardEstablishContext = fake_establish;
    g_scard.SCardListReaders = fake_list_readers;
    g_scard.SCardReleaseContext = fake_release;
    g_scard.SCardConnect = fake_connect;
    g_scard.SCardDisconnect = fake_disconnect;
    g_scard.SCardReconnect = fake_reconnect;
    g_scard.SCardGetStatusChange = fake_status_change;
    g_scard.SCardControl = fake_control;

    s_hContext = 0;
    s_context_refused = false;
    std::memset(s_reader_name, 0, sizeof s_reader_name);
    s_hCard = 0;
    s_card_seen_time = 0;

    s_command = -1;
    s_state = STATE_UNAWARE;
    s_state_report = -1;
    s_reader_stop = 0;
    s_connect_retries = 0;
    devicewatch_configure(exit_by_throwing, fake_clock, read_stdin_line);
}
