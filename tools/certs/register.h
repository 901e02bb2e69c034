// pellomar-certs register and unregister (Linux): the forwarded token made
// known to the user's applications, and taken back.
#pragma once

#include <cstdio>

// Writes $XDG_CONFIG_HOME/pkcs11/modules/pellomar.module for p11-kit's
// registry and adds p11-kit-client.so as the module "pellomar" to the user's
// NSS databases (~/.pki/nssdb, made when missing, and each Firefox
// profile's), recording what it added in $XDG_DATA_HOME/pellomar/registered.
int certs_register(std::FILE* out);

// Removes what the record says register added, and only where it is still
// as register left it.
int certs_unregister(std::FILE* out);
