// The binary interface of a PC/SC client library, as the device watch calls
// it and as the testkit's library exports it. Windows libraries use 32-bit
// status and word values, pointer-sized handles and a 36-byte ATR; the Linux
// client library uses the C type long for all of them and a 33-byte ATR.
#pragma once

#include <cstdint>

#ifdef _WIN32
#define SCARD_CALL __stdcall
using ScardStatus = std::int32_t;
using ScardWord = std::uint32_t;
using ScardContext = std::uintptr_t;
using ScardHandle = std::uintptr_t;
constexpr int kScardAtrSize = 36;
#else
#define SCARD_CALL
using ScardStatus = long;
using ScardWord = unsigned long;
using ScardContext = long;
using ScardHandle = long;
constexpr int kScardAtrSize = 33;
#endif

struct ScardReaderState {
    const char* szReader;
    void* pvUserData;
    ScardWord dwCurrentState;
    ScardWord dwEventState;
    ScardWord cbAtr;
    unsigned char rgbAtr[kScardAtrSize];
};

// Status values (the 32-bit codes, whatever the width of ScardStatus).
constexpr ScardStatus kScardSuccess = 0;
constexpr ScardStatus kScardErrInvalidHandle = static_cast<ScardStatus>(0x80100003u);
constexpr ScardStatus kScardErrInvalidParameter = static_cast<ScardStatus>(0x80100004u);
constexpr ScardStatus kScardErrUnknownReader = static_cast<ScardStatus>(0x80100009u);
constexpr ScardStatus kScardErrTimeout = static_cast<ScardStatus>(0x8010000Au);
constexpr ScardStatus kScardErrSharingViolation = static_cast<ScardStatus>(0x8010000Bu);
constexpr ScardStatus kScardErrNoSmartcard = static_cast<ScardStatus>(0x8010000Cu);
constexpr ScardStatus kScardErrInsufficientBuffer = static_cast<ScardStatus>(0x80100008u);
constexpr ScardStatus kScardErrNoService = static_cast<ScardStatus>(0x8010001Du);
constexpr ScardStatus kScardErrNoReadersAvailable = static_cast<ScardStatus>(0x8010002Eu);
constexpr ScardStatus kScardErrCommError = static_cast<ScardStatus>(0x80100013u);
// SCARD_W_SECURITY_VIOLATION: the service's access control (polkit) refused.
constexpr ScardStatus kScardWSecurityViolation = static_cast<ScardStatus>(0x8010006Au);

constexpr ScardWord kScardScopeSystem = 2;
constexpr ScardWord kScardShareShared = 2;
constexpr ScardWord kScardProtocolT0 = 1;
constexpr ScardWord kScardProtocolT1 = 2;
constexpr ScardWord kScardLeaveCard = 0;
constexpr ScardWord kScardStateUnaware = 0;
constexpr ScardWord kScardStateChanged = 0x2;
constexpr ScardWord kScardStateEmpty = 0x10;
constexpr ScardWord kScardStatePresent = 0x20;
constexpr ScardWord kScardStateInUse = 0x100;
// A request of the alternative library's own that does not follow the
// standard control-code layout.
constexpr ScardWord kIoctlSmartcardDisconnectAllCards = 0xC105EA11u;

// The entry points, with the standard PC/SC argument lists and ANSI strings.
using PFN_SCardEstablishContext = ScardStatus(SCARD_CALL*)(ScardWord dwScope, const void* pvReserved1,
                                                           const void* pvReserved2, ScardContext* phContext);
using PFN_SCardListReaders = ScardStatus(SCARD_CALL*)(ScardContext hContext, const char* mszGroups, char* mszReaders,
                                                      ScardWord* pcchReaders);
using PFN_SCardReleaseContext = ScardStatus(SCARD_CALL*)(ScardContext hContext);
using PFN_SCardConnect = ScardStatus(SCARD_CALL*)(ScardContext hContext, const char* szReader, ScardWord dwShareMode,
                                                  ScardWord dwPreferredProtocols, ScardHandle* phCard,
                                                  ScardWord* pdwActiveProtocol);
using PFN_SCardDisconnect = ScardStatus(SCARD_CALL*)(ScardHandle hCard, ScardWord dwDisposition);
using PFN_SCardReconnect = ScardStatus(SCARD_CALL*)(ScardHandle hCard, ScardWord dwShareMode,
                                                    ScardWord dwPreferredProtocols, ScardWord dwInitialization,
                                                    ScardWord* pdwActiveProtocol);
using PFN_SCardGetStatusChange = ScardStatus(SCARD_CALL*)(ScardContext hContext, ScardWord dwTimeout,
                                                          ScardReaderState* rgReaderStates, ScardWord cReaders);
using PFN_SCardStatus = ScardStatus(SCARD_CALL*)(ScardHandle hCard, char* mszReaderNames, ScardWord* pcchReaderLen,
                                                 ScardWord* pdwState, ScardWord* pdwProtocol, unsigned char* pbAtr,
                                                 ScardWord* pcbAtrLen);
using PFN_SCardControl = ScardStatus(SCARD_CALL*)(ScardHandle hCard, ScardWord dwControlCode, const void* pbSendBuffer,
                                                  ScardWord cbSendLength, void* pbRecvBuffer, ScardWord cbRecvLength,
                                                  ScardWord* lpBytesReturned);
