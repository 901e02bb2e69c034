// The PC/SC context, the reader probe and the card connection over the
// bound entry points of scard_api.h.
#include "devicewatch/card.h"

#include "devicewatch/configured.h"

#include "devicewatch/scard_api.h"
#include "log/log.h"
#include "platform/clock.h"

ScardContext s_hContext = 0;
char s_reader_name[kReaderNameSize] = {};
ScardHandle s_hCard = 0;
std::int64_t s_card_seen_time = 0;
bool s_context_refused = false;

namespace {

ScardWord s_dwActiveProtocol = 0;  // reported by a successful connect; nothing reads it

// Who refuses: on Linux the system's pcscd asks polkit.
#if defined(_WIN32)
constexpr char kRefusedBy[] = "";
#else
constexpr char kRefusedBy[] = ": polkit does not grant this session the action org.debian.pcsc-lite.access_pcsc";
#endif

}  // namespace

ScardContext get_valid_context()
{
    if (s_hContext != 0) {
        ScardWord length = 0;
        const ScardStatus status = g_scard.SCardListReaders(s_hContext, nullptr, nullptr, &length);
        if (status == kScardSuccess || status == kScardErrNoReadersAvailable) {
            return s_hContext;
        }
        log_printf(3, "get_valid_context: context not anymore valid: %x", static_cast<unsigned>(s_hContext));
        g_scard.SCardReleaseContext(s_hContext);
        s_hContext = 0;
    }
    const ScardStatus status = g_scard.SCardEstablishContext(kScardScopeSystem, nullptr, nullptr, &s_hContext);
    const bool refused = status == kScardWSecurityViolation;
    if (refused && !s_context_refused) {
        // Said once for as long as the refusal lasts, not at every step.
        log_printf(3, "get_valid_context: the PC/SC service refused the context (SCARD_W_SECURITY_VIOLATION 0x%08X)%s",
                   static_cast<unsigned>(status), kRefusedBy);
    }
    s_context_refused = refused;
    return s_hContext;
}

int probe_reader()
{
    const ScardContext context = get_valid_context();
    if (context == 0) {
        return -1;
    }

    ScardWord length = kReaderNameSize;
    if (g_scard.SCardListReaders(context, nullptr, s_reader_name, &length) != kScardSuccess) {
        return -1;
    }

    // Claiming to know nothing of the state, with a timeout of 0, makes the query answer at once
    // with the current state.
    ScardReaderState reader{};
    reader.szReader = s_reader_name;
    reader.dwCurrentState = kScardStateUnaware;
    if (g_scard.SCardGetStatusChange(context, 0, &reader, 1) != kScardSuccess) {
        return 0;
    }

    if ((reader.dwEventState & (kScardStatePresent | kScardStateInUse)) == 0) {
        return 0;
    }
    s_card_seen_time = s_unix_time_s();
    return 1;
}

int card_connect()
{
    const ScardContext context = get_valid_context();
    // Comes before the probe, so the old handle is gone even when no card is found and the result
    // is 0.
    if (s_hCard != 0) {
        g_scard.SCardDisconnect(s_hCard, kScardLeaveCard);
        s_hCard = 0;
    }
    if (probe_reader() <= 0) {
        return 0;
    }
    const ScardStatus status = g_scard.SCardConnect(context, s_reader_name, kScardShareShared,
                                                    kScardProtocolT0 | kScardProtocolT1, &s_hCard, &s_dwActiveProtocol);
    return status == kScardSuccess ? 1 : 0;
}

int card_disconnect()
{
    // Null when the function is not bound; the request is then skipped and only the handle is
    // closed.
    if (g_scard.SCardControl != nullptr) {
        log_printf(3, "card_disconnect(): sending SCardControl(IOCTL_SMARTCARD_DISCONNECT_ALL_CARDS)...");
        const unsigned char in_buffer[1] = {};
        unsigned char out_buffer[1024] = {};
        ScardWord returned = 0;
        g_scard.SCardControl(s_hCard, kIoctlSmartcardDisconnectAllCards, in_buffer, 0, out_buffer, sizeof out_buffer,
                             &returned);
    }
    if (s_hCard != 0) {
        g_scard.SCardDisconnect(s_hCard, kScardLeaveCard);
        s_hCard = 0;
    }
    return 1;
}
