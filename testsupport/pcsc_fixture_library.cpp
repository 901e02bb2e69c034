// A PC/SC client library for the binding tests: which entry points it
// exports is chosen at build time (testsupport/pcsc_export.h). Each entry answers with a mark of the
// name it was exported under: 'A' for the names with the suffix, 'P' for the
// plain ones, 1 for "SCardControl" and 132 for "SCardControl132".
#include "devicewatch/scard_abi.h"
#include "testsupport/pcsc_export.h"

namespace {
// Marks, not PC/SC results: 'A' is 65 and 'P' is 80, both different from the 1 and 132 of the
// control entries. A test can tell from the return value alone which exported name a bound pointer
// reached. The entries read no argument and write through no output pointer, so callers must not
// expect handles or lengths from them.
constexpr ScardStatus kSuffixed = 'A';
constexpr ScardStatus kPlain = 'P';
}  // namespace

// This entry, SCardReleaseContext and SCardDisconnect stand outside the switches, so they are
// exported in each build of the library.
PCSC_EXPORT ScardStatus SCARD_CALL SCardEstablishContext(ScardWord, const void*, const void*, ScardContext*)
{
    return kPlain;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardReleaseContext(ScardContext)
{
    return kPlain;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardDisconnect(ScardHandle, ScardWord)
{
    return kPlain;
}

#if PCSC_EXPORT_RECONNECT
// Has a switch of its own, so a build can lack this one name while the rest stays exported.
PCSC_EXPORT ScardStatus SCARD_CALL SCardReconnect(ScardHandle, ScardWord, ScardWord, ScardWord, ScardWord*)
{
    return kPlain;
}
#endif

#if PCSC_EXPORT_A_NAMES
PCSC_EXPORT ScardStatus SCARD_CALL SCardListReadersA(ScardContext, const char*, char*, ScardWord*)
{
    return kSuffixed;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardConnectA(ScardContext, const char*, ScardWord, ScardWord, ScardHandle*,
                                                 ScardWord*)
{
    return kSuffixed;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardGetStatusChangeA(ScardContext, ScardWord, ScardReaderState*, ScardWord)
{
    return kSuffixed;
}
#if PCSC_EXPORT_STATUS
// Needs two switches: with PCSC_EXPORT_STATUS at 1 but PCSC_EXPORT_A_NAMES at 0 this name is
// absent.
PCSC_EXPORT ScardStatus SCARD_CALL SCardStatusA(ScardHandle, char*, ScardWord*, ScardWord*, ScardWord*, unsigned char*,
                                                ScardWord*)
{
    return kSuffixed;
}
#endif
#endif

#if PCSC_EXPORT_PLAIN_NAMES
// The plain set can be exported together with the suffixed one, as the symbols differ; the mark
// then shows which of the two a binding took.
PCSC_EXPORT ScardStatus SCARD_CALL SCardListReaders(ScardContext, const char*, char*, ScardWord*)
{
    return kPlain;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardConnect(ScardContext, const char*, ScardWord, ScardWord, ScardHandle*,
                                                ScardWord*)
{
    return kPlain;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardGetStatusChange(ScardContext, ScardWord, ScardReaderState*, ScardWord)
{
    return kPlain;
}
#if PCSC_EXPORT_STATUS
PCSC_EXPORT ScardStatus SCARD_CALL SCardStatus(ScardHandle, char*, ScardWord*, ScardWord*, ScardWord*, unsigned char*,
                                               ScardWord*)
{
    return kPlain;
}
#endif
#endif

#if PCSC_EXPORT_CONTROL
// Takes the same parameters as SCardControl132 and is switched separately, so a build may export
// either, both or neither.
PCSC_EXPORT ScardStatus SCARD_CALL SCardControl(ScardHandle, ScardWord, const void*, ScardWord, void*, ScardWord,
                                                ScardWord*)
{
    return 1;
}
#endif

#if PCSC_EXPORT_CONTROL132
PCSC_EXPORT ScardStatus SCARD_CALL SCardControl132(ScardHandle, ScardWord, const void*, ScardWord, void*, ScardWord,
                                                   ScardWord*)
{
    return 132;
}
#endif
