// What the virtual smart-card server and its client library share: the wire
// format, a few status codes beyond those of the device watch, and small
// file helpers.
//
// Wire format: one request per connection. The client sends one line, the
// server answers one line and the client closes. A line is fields separated
// by single spaces and ended by '\n'. The first field of a request is the
// name of the library export that the caller used (SCardConnectA,
// SCardConnect, ...); the first field of an answer is the status as a
// decimal number. Numbers, handles included, are decimal; text and bytes are
// hexadecimal, "-" for none (a null pointer or an empty value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devicewatch/scard_abi.h"
#include "testkit/loopback.h"

namespace kit {

constexpr ScardStatus kScardErrProtoMismatch = static_cast<ScardStatus>(0x8010000Fu);
constexpr ScardStatus kScardErrReaderUnavailable = static_cast<ScardStatus>(0x80100017u);
constexpr ScardStatus kScardWarnRemovedCard = static_cast<ScardStatus>(0x80100069u);

constexpr ScardWord kScardStateIgnore = 0x1;
constexpr ScardWord kScardInfinite = 0xFFFFFFFFu;

// The longest line either side accepts.
constexpr std::size_t kMaxLine = 1 << 20;

// "-" for empty input, else two lowercase hex digits a byte.
std::string hex_encode(std::string_view bytes);
// The inverse of hex_encode; false on malformed text.
bool hex_decode(std::string_view text, std::string& bytes);

std::vector<std::string_view> split_fields(std::string_view line);

// A decimal number, the whole text; false otherwise.
bool parse_number(std::string_view text, std::uint64_t& value);

// Receives up to the first '\n' (not stored); false on a closed or failed
// connection before it, or on a line longer than kMaxLine.
bool read_line(const kitnet::Socket& socket, std::string& line);

// Appends line and '\n' to the file, creating it when missing.
void append_line(const std::string& path, std::string_view line);

// Appends "<host pid> <process id>" for this process to the file.
void record_pid(const std::string& path);

}  // namespace kit
