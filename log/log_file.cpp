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
// A file held by another program (an indexer, a backup, a process that
// keeps its lock) is waited for this long before the line is given up; an
// open that is refused is tried again this far apart.
constexpr unsigned kHeldWaitMs = 50;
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
    std::string key_file;       // empty: the program's path with ".logkeys" appended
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
    const std::string key_path = s.key_file.empty() ? module_path + ".logkeys" : s.key_file;
    s.key_warning.clear();
    const bool named = log_file_name(parts, name, problem);
    if (named && read_log_keys(key_path, platform::FileOwners::user_and_root, keys, problem)) {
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

// The last byte of the text of a file that holds some, decrypted with the
// ciphertext block before its own (iv for the first block).
Restored last_text_byte(LogFileState& s, platform::LockedAppendFile& file, std::int64_t size, char& last)
{
    const std::int64_t at = size - 1 - kHeaderSize;
    const std::int64_t block_start = at / kBlock * kBlock;
    std::uint8_t previous[8], keystream[8], cipher = 0;
    if (block_start == 0) {
        std::copy(s.iv, s.iv + 8, previous);
    } else if (!file.read_at(kHeaderSize + block_start - kBlock, previous, sizeof previous)) {
        return Restored::unreadable;
    }
    if (!file.read_at(size - 1, &cipher, 1)) {
        return Restored::unreadable;
    }
    if (!s.des3->encrypt_block(previous, keystream)) {
        return Restored::cipher_failed;
    }
    last = static_cast<char>(cipher ^ keystream[at % kBlock]);
    return Restored::ok;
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

platform::AppendOpen open_within_bound(platform::LockedAppendFile& file, const std::string& name)
{
    const std::int64_t deadline = platform::process_clock_ms() + kHeldWaitMs;
    for (;;) {
        const std::int64_t left = std::max<std::int64_t>(0, deadline - platform::process_clock_ms());
        const platform::AppendOpen opened = file.open(name, static_cast<unsigned>(left));
        if (opened != platform::AppendOpen::busy || platform::process_clock_ms() >= deadline) {
            return opened;
        }
        platform::sleep_ms(kOpenRetryMs);
    }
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
    switch (open_within_bound(file_, s.file_name)) {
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
    // The file is only ever appended to. A text that does not end in a line
    // feed (a writer killed inside its append, bytes cut or added by someone
    // else, another key's stream) keeps its last fragment, and the next line
    // starts on a line of its own.
    char last = '\n';
    if (restored == Restored::ok && end_ > kHeaderSize) {
        restored = last_text_byte(s, file_, end_, last);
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
        if (last != '\n') {
            write("\n", 1);
        }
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

void log_set_key_file(const std::string& path)
{
    LogFileState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.key_file = path;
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
