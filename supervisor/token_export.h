// The connected token offered to the user's applications on Linux: a
// p11-kit server for the token of the connected reader, on the address that
// p11-kit-client.so finds by default, for as long as its certificates are in
// the store. Windows has no export (its applications reach the card through
// the store's links): the calls do nothing there.
#pragma once

#include <string>
#include <string_view>

#include "certprop/token_identity.h"

// At start-up, once the configuration is read: decides whether the export is
// on for this run (the p11export setting; by default on when pellomar starts
// its own smart-card server, which applications cannot reach; never without
// a cspname) and says why when it is on but cannot be.
void token_export_configure();

// The certificates of a connect have come into the store (true) or left it
// (false): the export starts for the connected token, or ends.
void token_export_connection(bool connected);

// The smart-card server was started anew: an export that runs starts anew
// with it, as its clients hold the old server's dead PC/SC context.
void token_export_restart();

// The shutdown's step: ends the export, with a line of its own.
void token_export_stop();

// What the p11export setting says: on, off, the default (empty), or a value
// that is neither (taken as the default, with a line).
enum class ExportSetting { on, off, fallback, unknown };
ExportSetting parse_export_setting(std::string_view value);

// The PKCS#11 URI (RFC 7512) that selects the token: its model,
// manufacturer, serial and label, percent-encoded; empty fields left out.
std::string token_uri(const csp::TokenIdentity& token);
