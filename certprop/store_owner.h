// Who owns the user's store. A running pellomar holds the owner lock for its
// whole run and, while it has certificates in the store, leaves a marker that
// names its CSP, its process id and each certificate it added, so that
// pellomar-certs clean can take out what a run that died left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/append_file.h"

namespace store_owner {

constexpr char kOwnerLockName[] = "owner.lock";

// The folder of the owner lock and the markers: $XDG_DATA_HOME/pellomar on
// Linux (beside the store), %LOCALAPPDATA%\pellomar on Windows; empty when
// the system names none.
std::string owner_folder();

// pellomar at start-up: takes the owner lock for the rest of the process,
// waiting up to wait_ms for a pellomar-certs clean that holds it. False, with
// a log line, when it cannot; such a run leaves no marker.
bool hold_owner_lock(unsigned wait_ms);

// Before a certificate goes into the store: the run's marker names the CSP
// and the certificate's thumbprint. Does nothing without the owner lock.
void note_certificate(const std::string& csp, const std::string& thumbprint);

// After a removal that took out every certificate linked to the CSP: the
// markers that name it go, this run's and those of runs that died.
void forget_certificates(const std::string& csp);

// One run's marker.
struct RunMarker {
    std::string path;
    std::uint32_t pid = 0;
    std::string csp;
    std::vector<std::string> thumbprints;  // 40 upper-case hex digits each
};

// The marker's text read back; nullopt when it names certificates but no
// CSP. A line cut short by the end of a run is left out.
std::optional<RunMarker> parse_marker(std::string_view text);

// For pellomar-certs clean: the owner lock, taken without waiting. absent:
// there is no folder (no pellomar ever ran); busy: a pellomar holds it.
platform::AppendOpen take_owner_lock(platform::LockedAppendFile& lock);

// Every marker in the folder; only the holder of the owner lock may act on
// them.
std::vector<RunMarker> read_markers();

// Removes the marker's file.
bool remove_marker(const RunMarker& marker);

}  // namespace store_owner
