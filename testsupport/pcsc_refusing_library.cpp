// A PC/SC client library whose service refuses this session, as pcscd does
// through polkit over ssh or in a service: every context request answers
// SCARD_W_SECURITY_VIOLATION, and nothing else can be reached.
#include "devicewatch/scard_abi.h"
#include "testsupport/pcsc_export.h"

namespace {
constexpr ScardStatus kRefused = static_cast<ScardStatus>(0x8010006Au);
constexpr ScardStatus kInvalidHandle = static_cast<ScardStatus>(0x80100003u);
}  // namespace

PCSC_EXPORT ScardStatus SCARD_CALL SCardEstablishContext(ScardWord, const void*, const void*, ScardContext*)
{
    return kRefused;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardReleaseContext(ScardContext)
{
    return kInvalidHandle;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardDisconnect(ScardHandle, ScardWord)
{
    return kInvalidHandle;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardReconnect(ScardHandle, ScardWord, ScardWord, ScardWord, ScardWord*)
{
    return kInvalidHandle;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardListReadersA(ScardContext, const char*, char*, ScardWord*)
{
    return kInvalidHandle;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardConnectA(ScardContext, const char*, ScardWord, ScardWord, ScardHandle*,
                                                 ScardWord*)
{
    return kInvalidHandle;
}

PCSC_EXPORT ScardStatus SCARD_CALL SCardGetStatusChangeA(ScardContext, ScardWord, ScardReaderState*, ScardWord)
{
    return kInvalidHandle;
}
