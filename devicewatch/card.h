// The PC/SC context, the reader probe and the card connection.
#pragma once

#include <cstdint>

#include "devicewatch/scard_abi.h"

constexpr int kReaderNameSize = 1024;

extern ScardContext s_hContext;
extern char s_reader_name[kReaderNameSize];  // reader list; its first string is the reader
extern ScardHandle s_hCard;
extern std::int64_t s_card_seen_time;  // seconds since the epoch of the last probe that found a card

// The PC/SC service refused the last context that was asked for
// (SCARD_W_SECURITY_VIOLATION): it runs, but this session may not use it.
extern bool s_context_refused;

// A usable context (testing the current one first), or 0.
ScardContext get_valid_context();

// -1 not configured, 0 no card (or status failed), 1 card present or in use.
int probe_reader();

// 1 connected, 0 not.
int card_connect();

// Lets go of the card; always 1.
int card_disconnect();
