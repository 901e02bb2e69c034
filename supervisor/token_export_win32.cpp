// The Windows part of the token export: there is none, as applications
// reach the card through the store's links to its CSP.
#include "supervisor/token_export.h"

void token_export_configure() {}

void token_export_connection(bool) {}

void token_export_restart() {}

void token_export_stop() {}
