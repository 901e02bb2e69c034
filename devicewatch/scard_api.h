// The PC/SC entry points of the alternative library named by `altscard`.
#pragma once

#include "devicewatch/scard_abi.h"
#include "platform/library.h"

struct ScardApi {
    platform::Library hAltScard;  // the loaded library; never unloaded
    PFN_SCardEstablishContext SCardEstablishContext;
    PFN_SCardListReaders SCardListReaders;
    PFN_SCardReleaseContext SCardReleaseContext;
    PFN_SCardConnect SCardConnect;
    PFN_SCardDisconnect SCardDisconnect;
    PFN_SCardReconnect SCardReconnect;
    PFN_SCardGetStatusChange SCardGetStatusChange;
    PFN_SCardStatus SCardStatus;    // optional
    PFN_SCardControl SCardControl;  // optional
};

extern ScardApi g_scard;

// Loads the library once and resolves its entry points; 1 when the seven
// required ones are there, else 0.
int loadAltScard(const char* szAltScard);
