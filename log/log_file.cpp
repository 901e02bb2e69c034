// The encrypted log file: its lock, initialisation, opening, encryption and
// closing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "log/log_file_header.h"
#include "log/log_file_internal.h"
#include "log/log_file_setup.h"
#include "log/log_keys.h"
#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/des3.h"
#include "platform/paths.h"

namespace {

constexpr std::int64_t kHeaderSize = static_cast<std::int64_t>(kLogFileHeaderSize);
constexpr std::int64_t kBlock = 8;
// A file held by another program (an indexer, a backup) is tried this often,
// this far apart, before the line is given up.
constexpr int kOpenAttempts = 5;
constexpr unsigned kOpenRetryMs = 10;

// The state of the CFB-64 stream.
struct LogCipherState {
    std::uint8_t keystream[8];  // encryption of the feedback block at the start of the current block
    std::uint8_t feedback[8];   // previous ciphertext block, overwritten by the current one
    int pos;                    // index of the next byte within the current block
};

struct LogFileState {
    std::mutex lock;
    bool initialised = false;
    std::string file_name;      // empty: no log file is written
    std::string off_reason;     // why not, with the operation that found it
    bool off_reported = false;  // whether the console has been told
    std::string key_warning;    // about the key file, for log_report_file_state
    std::int64_t start_ms = 0;
    std::uint8_t iv[8] = {};
    std::uint8_t salt[kLogFileSaltSize] = {};
    std::unique_ptr<platform::Des3Block> des3 = std::make_unique<platform::Des3Block>();
    LogCipherState cipher = {};
    int lost_lines = 0;  // lines that did not reach the file since the last one that did
};

// Created at first use and never destroyed: a line logged while the process
// exits on another thread still finds the lock and the state.
LogFileState& state()
{
    static LogFileState* s = new LogFileState;
    return *s;
}

void switch_off(LogFileState& s, const std::string& reason)
{
    s.file_name.clear();
    s.off_reason = reason;
    s.off_reported = false;
}

void start(LogFileState& s, const std::string& file_name, const LogFileKeys& keys)
{
    s.file_name = file_name;
    s.off_reason.clear();
    s.lost_lines = 0;
    s.des3 = std::make_unique<platform::Des3Block>();
    if (!s.des3->load_keys(keys.key1, keys.key2, keys.key3)) {
        switch_off(s, "log_file_init: file logging is off: the DES-EDE3 keys cannot be loaded");
    }
    std::copy(keys.iv, keys.iv + 8, s.iv);
    std::copy(keys.salt, keys.salt + 8, s.salt);
    s.start_ms = platform::process_clock_ms();
    s.initialised = true;
}

void init_from(LogFileState& s, const std::optional<std::string>& system_drive, const std::string& module_path)
{
    const platform::CalendarTime now = platform::system_time_utc();
    const LogFileNameParts parts{system_drive, module_path, now.month,  now.day,
                                 now.hour,     now.minute,  now.second, platform::process_id()};
    std::string name, problem;
    LogFileKeys keys;
    const std::string key_path = module_path + ".logkeys";
    s.key_warning.clear();
    const bool named = log_file_name(parts, name, problem);
    if (named && read_log_keys(key_path, keys, problem)) {
        if (platform::others_may_read(key_path)) {
            s.key_warning = "log_file_init: key file '" + key_path +
                            "' can be read by group or others; whoever reads it can read the logs";
        }
        start(s, name, keys);
        return;
    }
    if (named) {
        problem = "key file '" + key_path + "' " + problem;
    }
    switch_off(s, "log_file_init: file logging is off: " + problem);
    s.start_ms = platform::process_clock_ms();
    s.initialised = true;
}

void log_file_init(LogFileState& s)
{
    init_from(s, platform::get_env("SystemDrive"), platform::module_path());
}

enum class Restored { ok, unreadable, cipher_failed };

// How far back a torn line is looked for.
constexpr std::int64_t kTornLineScan = 65536;

// A writer killed in the middle of its append (the kernel ends a write of
// several pages between two of them) leaves the start of a line at the end
// of the file. Under the lock, the next writer cuts it off after the last
// line feed, so that no line is glued onto the fragment; a text without any
// line feed is an opening cut short, and the file starts again (size 0). A
// whole file costs one block: its text ends with a line feed.
Restored drop_torn_line(LogFileState& s, platform::LockedAppendFile& file, std::int64_t& size)
{
    const std::int64_t text = size - kHeaderSize;
    if (text == 0) {
        return Restored::ok;
    }
    const std::int64_t blocks_end = ((text - 1) / kBlock + 1) * kBlock;
    for (const std::int64_t span : {kBlock, kTornLineScan}) {
        // Whole cipher blocks of the text from a block boundary, and the
        // ciphertext block before them (iv at the start).
        const std::int64_t from = std::max<std::int64_t>(0, blocks_end - span);
        const std::int64_t before = from > 0 ? kBlock : 0;
        std::string bytes(static_cast<std::size_t>(text - from + before), '\0');
        if (!file.read_at(kHeaderSize + from - before, bytes.data(), bytes.size())) {
            return Restored::unreadable;
        }
        std::uint8_t previous[8], keystream[8];
        std::copy(s.iv, s.iv + 8, previous);
        if (before > 0) {
            std::copy(bytes.begin(), bytes.begin() + 8, previous);
        }
        std::string plain = bytes.substr(static_cast<std::size_t>(before));
        for (std::size_t at = 0; at < plain.size(); at += kBlock) {
            if (!s.des3->encrypt_block(previous, keystream)) {
                return Restored::cipher_failed;
            }
            for (std::size_t i = 0; i < 8 && at + i < plain.size(); ++i) {
                previous[i] = static_cast<std::uint8_t>(plain[at + i]);
                plain[at + i] = static_cast<char>(keystream[i] ^ previous[i]);
            }
        }
        const std::size_t line_feed = plain.rfind('\n');
        if (line_feed != std::string::npos || from == 0) {
            const std::int64_t keep =
                line_feed == std::string::npos ? 0 : kHeaderSize + from + static_cast<std::int64_t>(line_feed) + 1;
            if (keep != size && !file.truncate(keep)) {
                return Restored::unreadable;
            }
            size = keep;
            return Restored::ok;
        }
    }
    return Restored::ok;  // a fragment longer than the scan stays as it is
}

// Derives the stream state from the last bytes of a file that holds at least
// the header, so that what follows continues one CFB-64 stream over all text
// ever written.
Restored restore_cipher_state(LogFileState& s, platform::LockedAppendFile& file, std::int64_t size)
{
    LogCipherState& c = s.cipher;
    const std::int64_t n = size % kBlock;
    // The n + 8 bytes that end the file.
    std::uint8_t tail[2 * kBlock] = {};
    if (!file.read_at(size - n - kBlock, tail, static_cast<std::size_t>(n + kBlock))) {
        return Restored::unreadable;
    }
    std::copy(tail, tail + 8, c.keystream);
    std::copy(tail + 8, tail + 8 + n, c.feedback);
    if (size < kHeaderSize + kBlock) {
        std::copy(s.iv, s.iv + 8, c.keystream);
    }
    c.pos = static_cast<int>(n);
    if (n == 0) {
        std::copy(c.keystream, c.keystream + 8, c.feedback);
        return Restored::ok;
    }
    return s.des3->encrypt_block(c.keystream, c.keystream) ? Restored::ok : Restored::cipher_failed;
}

platform::AppendOpen open_with_retries(platform::LockedAppendFile& file, const std::string& name)
{
    platform::AppendOpen opened = file.open(name);
    for (int attempt = 1; attempt < kOpenAttempts && opened == platform::AppendOpen::busy; ++attempt) {
        platform::sleep_ms(kOpenRetryMs);
        opened = file.open(name);
    }
    return opened;
}

const char kCipherFailed[] = "log_file_write: file logging is off: the DES-EDE3 block encryption failed";

}  // namespace

OpenLogFile::OpenLogFile() : lock_(state().lock)
{
    LogFileState& s = state();
    if (!s.initialised) {
        log_file_init(s);
    }
    if (s.file_name.empty()) {
        return;
    }
    switch (open_with_retries(file_, s.file_name)) {
    case platform::AppendOpen::opened:
        break;
    case platform::AppendOpen::absent:
        return;
    case platform::AppendOpen::not_ours:
        switch_off(s, "log_file_open: file logging is off: '" + s.file_name +
                          "' is a symbolic link or not a regular file of this user");
        return;
    case platform::AppendOpen::busy:
    case platform::AppendOpen::failed:
        ++s.lost_lines;
        return;
    }
    end_ = file_.size();
    Restored restored = end_ < 0 ? Restored::unreadable : Restored::ok;
    if (restored == Restored::ok && end_ >= kHeaderSize) {
        restored = drop_torn_line(s, file_, end_);
    }
    if (restored == Restored::ok && end_ >= kHeaderSize) {
        restored = restore_cipher_state(s, file_, end_);
    }
    if (restored == Restored::cipher_failed) {
        switch_off(s, kCipherFailed);
        return;
    }
    if (restored == Restored::unreadable) {
        ++s.lost_lines;
        return;
    }
    lost_before_ = s.lost_lines;
    is_open_ = true;
    if (end_ >= kHeaderSize) {
        return;
    }
    // Missing, or too short to hold any text: the file starts (again) here.
    std::copy(s.iv, s.iv + 8, s.cipher.feedback);
    s.cipher.pos = 0;
    pending_.assign(kLogFileMagic);
    pending_.append(reinterpret_cast<const char*>(s.salt), sizeof s.salt);
    write("Log file initialized...", -1);
    write(log_banner().c_str(), -1);
}

OpenLogFile::~OpenLogFile()
{
    LogFileState& s = state();
    if (!is_open_ || pending_.empty()) {
        return;
    }
    const bool restart = end_ < kHeaderSize;
    if ((!restart || end_ == 0 || file_.truncate(0)) && file_.append(pending_.data(), pending_.size())) {
        s.lost_lines -= lost_before_;
        return;
    }
    // No part of the line stays in the file.
    static_cast<void>(file_.truncate(restart ? 0 : end_));
    ++s.lost_lines;
}

bool OpenLogFile::is_open() const
{
    return is_open_;
}

int OpenLogFile::lost_lines() const
{
    return lost_before_;
}

void OpenLogFile::write(const char* bytes, int length)
{
    if (!is_open_) {
        return;
    }
    LogFileState& s = state();
    if (length == -1) {
        length = static_cast<int>(std::strlen(bytes));
    }
    LogCipherState& c = s.cipher;
    for (int i = 0; i < length; ++i) {
        if (c.pos == 0 && !s.des3->encrypt_block(c.feedback, c.keystream)) {
            // Nothing of this line is written: its bytes would not be ciphertext.
            switch_off(s, kCipherFailed);
            pending_.clear();
            is_open_ = false;
            return;
        }
        const std::uint8_t cipher = c.keystream[c.pos] ^ static_cast<std::uint8_t>(bytes[i]);
        c.feedback[c.pos] = cipher;
        pending_.push_back(static_cast<char>(cipher));
        c.pos = (c.pos + 1) % kBlock;
    }
}

std::int64_t OpenLogFile::start_ms() const
{
    return state().start_ms;
}

void log_file_setup(const std::string& file_name, const LogFileKeys& keys)
{
    LogFileState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    start(s, file_name, keys);
}

void log_file_setup_from_program(const std::optional<std::string>& system_drive, const std::string& module_path)
{
    LogFileState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    init_from(s, system_drive, module_path);
}

#ifdef PELLOMAR_LOG_TEST_HOOKS
void log_file_unload_cipher()
{
    LogFileState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.des3 = std::make_unique<platform::Des3Block>();
}
#endif

void log_report_file_state()
{
    LogFileState& s = state();
    std::string reason, warning;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.initialised) {
            log_file_init(s);
        }
        reason = s.off_reason;
        warning = s.key_warning;
        s.off_reported = true;
        s.key_warning.clear();
    }
    if (!warning.empty()) {
        log_printf(1, "%s", warning.c_str());
    }
    if (!reason.empty()) {
        log_printf(1, "%s", reason.c_str());
    }
}

void log_report_file_off()
{
    LogFileState& s = state();
    std::string reason;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.off_reported || s.off_reason.empty() || !g_log_to_console) {
            return;
        }
        s.off_reported = true;
        reason = s.off_reason;
    }
    log_printf(1, "%s", reason.c_str());
}
