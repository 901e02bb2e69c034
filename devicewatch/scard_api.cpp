// Binding of the PC/SC entry points of the library named by `altscard`.
#include "devicewatch/scard_api.h"

#include <type_traits>

#include "log/log.h"
#include "platform/library.h"

ScardApi g_scard{};

namespace {

// One bound entry point: the export looked up first (also its label in the
// log), the other name it may have, and the member of g_scard it fills.
struct EntryPoint {
    const char* name;
    const char* alternative;  // or nullptr
    bool required;
    void (*store)(void* address);
    void* (*address)();
};

template <auto Member>
EntryPoint entry(const char* name, const char* alternative, bool required)
{
    using Pointer = std::remove_reference_t<decltype(g_scard.*Member)>;
    return {name, alternative, required, [](void* address) { g_scard.*Member = reinterpret_cast<Pointer>(address); },
            [] { return reinterpret_cast<void*>(g_scard.*Member); }};
}

// The nine entry points, in the order of binding and of the log lines.
const EntryPoint kEntryPoints[] = {
    entry<&ScardApi::SCardEstablishContext>("SCardEstablishContext", nullptr, true),
    entry<&ScardApi::SCardListReaders>("SCardListReadersA", "SCardListReaders", true),
    entry<&ScardApi::SCardReleaseContext>("SCardReleaseContext", nullptr, true),
    entry<&ScardApi::SCardConnect>("SCardConnectA", "SCardConnect", true),
    entry<&ScardApi::SCardDisconnect>("SCardDisconnect", nullptr, true),
    entry<&ScardApi::SCardReconnect>("SCardReconnect", nullptr, true),
    entry<&ScardApi::SCardGetStatusChange>("SCardGetStatusChangeA", "SCardGetStatusChange", true),
    entry<&ScardApi::SCardStatus>("SCardStatusA", "SCardStatus", false),
    entry<&ScardApi::SCardControl>("SCardControl", "SCardControl132", false),
};

bool required_entries_bound()
{
    for (const EntryPoint& entry : kEntryPoints) {
        if (entry.required && entry.address() == nullptr) {
            return false;
        }
    }
    return true;
}

// Binds each entry to the first of its two export names that the library
// has, then logs every address.
void bind_entries()
{
    for (const EntryPoint& entry : kEntryPoints) {
        void* address = platform::library_symbol(g_scard.hAltScard, entry.name);
        if (address == nullptr && entry.alternative != nullptr) {
            address = platform::library_symbol(g_scard.hAltScard, entry.alternative);
        }
        entry.store(address);
    }
    for (const EntryPoint& entry : kEntryPoints) {
        log_printf(5, "loadAltScard(): p%s @ %p", entry.name, entry.address());
    }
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
    if (g_scard.hAltScard && !required_entries_bound()) {
        bind_entries();
    }
    return required_entries_bound() ? 1 : 0;
}
