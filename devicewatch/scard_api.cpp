#include "devicewatch/scard_api.h"

#include "log/log.h"
#include "platform/library.h"

ScardApi g_scard{};

namespace {

// Binds the entry to the first of the two export names that the library has.
template <typename Entry>
void bind(Entry& entry, const char* name, const char* alternative = nullptr)
{
    void* address = platform::library_symbol(g_scard.hAltScard, name);
    if (address == nullptr && alternative != nullptr)
        address = platform::library_symbol(g_scard.hAltScard, alternative);
    entry = reinterpret_cast<Entry>(address);
}

template <typename Entry>
void* address_of(Entry entry)
{
    return reinterpret_cast<void*>(entry);
}

bool required_entries_bound()
{
    return g_scard.SCardEstablishContext != nullptr && g_scard.SCardListReaders != nullptr &&
           g_scard.SCardReleaseContext != nullptr && g_scard.SCardConnect != nullptr &&
           g_scard.SCardDisconnect != nullptr && g_scard.SCardReconnect != nullptr &&
           g_scard.SCardGetStatusChange != nullptr;
}

void bind_entries()
{
    bind(g_scard.SCardEstablishContext, "SCardEstablishContext");
    bind(g_scard.SCardListReaders, "SCardListReadersA", "SCardListReaders");
    bind(g_scard.SCardReleaseContext, "SCardReleaseContext");
    bind(g_scard.SCardConnect, "SCardConnectA", "SCardConnect");
    bind(g_scard.SCardDisconnect, "SCardDisconnect");
    bind(g_scard.SCardReconnect, "SCardReconnect");
    bind(g_scard.SCardGetStatusChange, "SCardGetStatusChangeA", "SCardGetStatusChange");
    bind(g_scard.SCardStatus, "SCardStatusA", "SCardStatus");
    bind(g_scard.SCardControl, "SCardControl", "SCardControl132");

    log_printf(5, "loadAltScard(): pSCardEstablishContext @ %p", address_of(g_scard.SCardEstablishContext));
    log_printf(5, "loadAltScard(): pSCardListReadersA @ %p", address_of(g_scard.SCardListReaders));
    log_printf(5, "loadAltScard(): pSCardReleaseContext @ %p", address_of(g_scard.SCardReleaseContext));
    log_printf(5, "loadAltScard(): pSCardConnectA @ %p", address_of(g_scard.SCardConnect));
    log_printf(5, "loadAltScard(): pSCardDisconnect @ %p", address_of(g_scard.SCardDisconnect));
    log_printf(5, "loadAltScard(): pSCardReconnect @ %p", address_of(g_scard.SCardReconnect));
    log_printf(5, "loadAltScard(): pSCardGetStatusChangeA @ %p", address_of(g_scard.SCardGetStatusChange));
    log_printf(5, "loadAltScard(): pSCardStatusA @ %p", address_of(g_scard.SCardStatus));
    log_printf(5, "loadAltScard(): pSCardControl @ %p", address_of(g_scard.SCardControl));
}

}  // namespace

int loadAltScard(const char* szAltScard)
{
    log_printf(5, "loadAltScard(): szAltScard=%s", szAltScard);
    if (!g_scard.hAltScard) {
        log_printf(5, "loadAltScard(): loading %s", szAltScard);
        g_scard.hAltScard = platform::load_library(szAltScard);
        log_printf(5, "loadAltScard(): loaded @ %p", g_scard.hAltScard.os_handle);
    }
    if (g_scard.hAltScard && !required_entries_bound())
        bind_entries();
    return required_entries_bound() ? 1 : 0;
}
