// A PC/SC client library for the binding tests: which entry points it
// exports is chosen at build time. Each entry answers with a mark of the
// name it was exported under: 'A' for the names with the suffix, 'P' for the
// plain ones, 1 for "SCardControl" and 132 for "SCardControl132".
#include "devicewatch/scard_abi.h"

#ifdef _WIN32
// C linkage keeps each exported name unmangled, so a lookup by a string such as "SCardConnectA"
// finds it.
#define FIXTURE_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility exports the entry even when the rest is compiled with hidden visibility.
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
// As numbers the marks are 65 and 80, so neither can be mistaken for the 1 or 132 of the control
// entries.
constexpr ScardStatus kSuffixed = 'A';
constexpr ScardStatus kPlain = 'P';
}  // namespace

// This entry and the next two stand outside every #ifdef, so each build exports them. The context
// pointer is not written: a caller's variable keeps its value.
FIXTURE_EXPORT ScardStatus SCARD_CALL SCardEstablishContext(ScardWord, const void*, const void*, ScardContext*)
{
    return kPlain;
}

FIXTURE_EXPORT ScardStatus SCARD_CALL SCardReleaseContext(ScardContext)
{
    return kPlain;
}

FIXTURE_EXPORT ScardStatus SCARD_CALL SCardDisconnect(ScardHandle, ScardWord)
{
    return kPlain;
}

#ifdef FIXTURE_RECONNECT
// Has a switch of its own, so a build can lack this name alone.
FIXTURE_EXPORT ScardStatus SCARD_CALL SCardReconnect(ScardHandle, ScardWord, ScardWord, ScardWord, ScardWord*)
{
    return kPlain;
}
#endif

#ifdef FIXTURE_SUFFIXED
// The suffixed and plain groups have independent switches. With both defined, the library exports
// both names and the result, 65 or 80, shows which one was bound.
FIXTURE_EXPORT ScardStatus SCARD_CALL SCardListReadersA(ScardContext, const char*, char*, ScardWord*)
{
    return kSuffixed;
}

FIXTURE_EXPORT ScardStatus SCARD_CALL SCardConnectA(ScardContext, const char*, ScardWord, ScardWord, ScardHandle*,
                                                    ScardWord*)
{
    return kSuffixed;
}

FIXTURE_EXPORT ScardStatus SCARD_CALL SCardGetStatusChangeA(ScardContext, ScardWord, ScardReaderState*, ScardWord)
{
    return kSuffixed;
}
#ifdef FIXTURE_STATUS
// Needs FIXTURE_SUFFIXED as well as FIXTURE_STATUS, because this block is nested in the suffixed
// group.
FIXTURE_EXPORT ScardStatus SCARD_CALL SCardStatusA(ScardHandle, char*, ScardWord*, ScardWord*, ScardWord*,
                                                   unsigned char*, ScardWord*)
{
    return kSuffixed;
}
#endif
#endif

#ifdef FIXTURE_PLAIN
FIXTURE_EXPORT ScardStatus SCARD_CALL SCardListReaders(ScardContext, const char*, char*, ScardWord*)
{
    return kPlain;
}

FIXTURE_EXPORT ScardStatus SCARD_CALL SCardConnect(ScardContext, const char*, ScardWord, ScardWord, ScardHandle*,
                                                   ScardWord*)
{
    return kPlain;
}

FIXTURE_EXPORT ScardStatus SCARD_CALL SCardGetStatusChange(ScardContext, ScardWord, ScardReaderState*, ScardWord)
{
    return kPlain;
}
#ifdef FIXTURE_STATUS
// Exported only when FIXTURE_PLAIN and FIXTURE_STATUS are both defined.
FIXTURE_EXPORT ScardStatus SCARD_CALL SCardStatus(ScardHandle, char*, ScardWord*, ScardWord*, ScardWord*,
                                                  unsigned char*, ScardWord*)
{
    return kPlain;
}
#endif
#endif

#ifdef FIXTURE_CONTROL
FIXTURE_EXPORT ScardStatus SCARD_CALL SCardControl(ScardHandle, ScardWord, const void*, ScardWord, void*, ScardWord,
                                                   ScardWord*)
{
    return 1;
}
#endif

#ifdef FIXTURE_CONTROL132
// Takes the same parameters as SCardControl, so only the result tells the two apart.
FIXTURE_EXPORT ScardStatus SCARD_CALL SCardControl132(ScardHandle, ScardWord, const void*, ScardWord, void*, ScardWord,
                                                      ScardWord*)
{
    return 132;
}
#endif
