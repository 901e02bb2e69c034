// The owner lock and the run markers of the user's store (store_owner.h);
// store_owner_posix.cpp and store_owner_win32.cpp say where they live.
#include "certprop/store_owner.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "certprop/store_owner_folder.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace store_owner {

namespace {

constexpr std::string_view kMarkerPrefix = "run-";
constexpr std::string_view kMarkerSuffix = ".marker";
constexpr std::size_t kThumbprintDigits = 40;

// Guards the lock and the marker's name: the import (main thread) and the
// removal of the shutdown (another thread) both reach the marker.
std::mutex s_marker_lock;
platform::LockedAppendFile s_owner_lock;
bool s_owner_lock_held = false;
std::string s_marker_path;  // this run's marker; empty until it is written
std::string s_marker_csp;

std::string in_folder(const std::string& folder, std::string_view name)
{
    return folder + kOwnerPathSeparator + std::string(name);
}

bool is_thumbprint(std::string_view text)
{
    return text.size() == kThumbprintDigits && text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

bool append_line(const std::string& path, const std::string& text)
{
    platform::LockedAppendFile file;
    return file.open(path, 1000) == platform::AppendOpen::opened && file.append(text.data(), text.size());
}

std::optional<std::string> read_text(const std::string& path)
{
    std::FILE* file = platform::open_file(path, "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        text.append(buffer, got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

bool hold_owner_lock(unsigned wait_ms)
{
    std::lock_guard<std::mutex> guard(s_marker_lock);
    const std::string folder = owner_folder();
    if (folder.empty() || !make_owner_folder(folder)) {
        log_printf(3,
                   "hold_owner_lock: there is no folder for the store's owner lock ('%s'); this run leaves no marker",
                   folder.c_str());
        return false;
    }
    const std::string path = in_folder(folder, kOwnerLockName);
    const platform::AppendOpen opened = s_owner_lock.open(path, wait_ms);
    if (opened != platform::AppendOpen::opened) {
        log_printf(3, "hold_owner_lock: '%s' %s; this run leaves no marker", path.c_str(),
                   opened == platform::AppendOpen::busy ? "is held by another process" : "cannot be opened");
        return false;
    }
    s_owner_lock_held = true;
    return true;
}

void note_certificate(const std::string& csp, const std::string& thumbprint)
{
    std::lock_guard<std::mutex> guard(s_marker_lock);
    if (!s_owner_lock_held || csp.find('\n') != std::string::npos) {
        return;
    }
    std::string text;
    if (s_marker_path.empty() || s_marker_csp != csp) {
        // The start time keeps a marker apart from one that an earlier run
        // with the same process id left.
        s_marker_path =
            in_folder(owner_folder(), std::string(kMarkerPrefix) + std::to_string(platform::process_id()) + "-" +
                                          std::to_string(platform::unix_time_s()) + std::string(kMarkerSuffix));
        s_marker_csp = csp;
        text = "pid " + std::to_string(platform::process_id()) + "\ncsp " + csp + "\n";
    }
    text += "cert " + thumbprint + "\n";
    if (!append_line(s_marker_path, text)) {
        log_printf(3, "note_certificate: cannot write the marker '%s'", s_marker_path.c_str());
        // The next certificate writes the header again: lines of certificates
        // without their CSP could never be taken out.
        s_marker_path.clear();
        s_marker_csp.clear();
    }
}

void forget_certificates(const std::string& csp)
{
    std::lock_guard<std::mutex> guard(s_marker_lock);
    if (!s_owner_lock_held) {
        return;
    }
    // With the owner lock held every other marker is a dead run's.
    for (const RunMarker& marker : read_markers()) {
        if (marker.csp == csp) {
            remove_marker(marker);
        }
    }
    if (s_marker_csp == csp) {
        s_marker_path.clear();
        s_marker_csp.clear();
    }
}

std::optional<RunMarker> parse_marker(std::string_view text)
{
    RunMarker marker;
    bool named = false;
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        const std::string_view line = text.substr(0, end);
        if (line.starts_with("pid ")) {
            marker.pid = static_cast<std::uint32_t>(std::strtoul(std::string(line.substr(4)).c_str(), nullptr, 10));
        } else if (line.starts_with("csp ")) {
            marker.csp = line.substr(4);
            named = true;
        } else if (line.starts_with("cert ") && is_thumbprint(line.substr(5))) {
            marker.thumbprints.emplace_back(line.substr(5));
        }
    }
    // Certificates without the CSP that they are linked to cannot be told
    // from someone else's; a marker cut short before its first line names
    // nothing and may go.
    if (!named && !marker.thumbprints.empty()) {
        return std::nullopt;
    }
    return marker;
}

platform::AppendOpen take_owner_lock(platform::LockedAppendFile& lock)
{
    const std::string folder = owner_folder();
    if (folder.empty()) {
        return platform::AppendOpen::absent;
    }
    return lock.open(in_folder(folder, kOwnerLockName), 0);
}

std::vector<RunMarker> read_markers()
{
    std::vector<RunMarker> markers;
    const std::string folder = owner_folder();
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(platform::file_path(folder), error)) {
        const std::string name = item.path().filename().string();
        if (!name.starts_with(kMarkerPrefix) || !name.ends_with(kMarkerSuffix)) {
            continue;
        }
        const std::string path = in_folder(folder, name);
        const std::optional<std::string> text = read_text(path);
        std::optional<RunMarker> marker = text ? parse_marker(*text) : std::nullopt;
        if (!marker) {
            log_printf(3, "read_markers: '%s' is not a marker that can be read; it is left as it is", path.c_str());
            continue;
        }
        marker->path = path;
        markers.push_back(std::move(*marker));
    }
    return markers;
}

bool remove_marker(const RunMarker& marker)
{
    std::error_code error;
    return std::filesystem::remove(platform::file_path(marker.path), error);
}

}  // namespace store_owner
