// Certificate propagation: the token's certificates in the user's personal
// store while pellomar holds the card, linked to their key containers.
#pragma once

#include <cstdint>

// Start-up hands certprop its settings: the CSP name (the cspname setting,
// empty when not configured) and the device watch's reader list, whose first
// string names the reader and which is read anew at every call.
void certprop_configure(const char* csp_name, const char* reader_name);

// Non-zero: import the token's certificates; 0: remove them. Returns 0.
int change_vreader(int flag);

// From now on change_vreader(1) adds nothing to the store. The shutdown calls
// it before it removes the certificates: an import still under way on another
// thread (a step that hangs in the CSP, then returns) cannot leave one behind.
// It waits for an addition that is under way.
void stop_imports();

// The forced end's removal, through the store alone (no CSP, no card): from
// now on change_vreader(1) adds nothing, and every certificate linked to the
// CSP goes, on a thread of its own that is waited for at most wait_ms (an
// addition under way and the store's lock are waited for within that time).
// False when the time ran out: some may be left for the next start.
bool remove_certificates_within(unsigned wait_ms);

// Adds one certificate read from the token to the store, linked to its
// container, unless it is a CA certificate. Returns the last error code read
// after its last certificate call; callers ignore it.
std::uint32_t ImportCert_cb(std::uint32_t dwCertLen, const char* szContainer, const unsigned char* pbCert,
                            std::uint32_t dwKeySpec);

// Removes every certificate of the store whose link names the CSP. Returns 0.
int clearMyStore();
