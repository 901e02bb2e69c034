// The encrypted log file: its lock, initialisation, opening, encryption and
// closing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "log/log_file_header.h"
#include "log/log_file_internal.h"
#include "platform/clock.h"
#include "platform/des3.h"
#include "platform/paths.h"

namespace {

constexpr long kHeaderSize = static_cast<long>(kLogFileHeaderSize);
constexpr long kBlock = 8;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The state of the CFB-64 stream.
struct LogCipherState {
    std::uint8_t keystream[8];  // encryption of the feedback block at the start of the current block
    std::uint8_t feedback[8];   // previous ciphertext block, overwritten by the current one
    int pos;                    // index of the next byte within the current block
};

struct LogFileState {
    std::mutex lock;
    bool initialised = false;
    std::string file_name;   // empty: no log file is written
    std::string off_reason;  // why not, for log_report_file_state
    std::int64_t start_ms = 0;
    std::uint8_t iv[8] = {};
    std::uint8_t salt[kLogFileSaltSize] = {};
    platform::Des3Block des3;  // the schedule of the keys
    File file;
    LogCipherState cipher = {};
};

// Created at first use and never destroyed: a line logged while the process
// exits on another thread still finds the lock and the state.
LogFileState& state()
{
    static LogFileState* s = new LogFileState;
    return *s;
}

void start(LogFileState& s, const std::string& file_name, const LogFileKeys& keys)
{
    s.file_name = file_name;
    s.off_reason.clear();
    if (!s.des3.load_keys(keys.key1, keys.key2, keys.key3)) {
        s.file_name.clear();
        s.off_reason = "the DES-EDE3 keys cannot be loaded";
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
    if (!log_file_name(parts, name, problem)) {
        s.off_reason = problem;
    } else if (!read_log_keys(key_path, keys, problem)) {
        s.off_reason = "key file '" + key_path + "' " + problem;
    } else {
        start(s, name, keys);
        return;
    }
    s.file_name.clear();
    s.start_ms = platform::process_clock_ms();
    s.initialised = true;
}

void log_file_init(LogFileState& s)
{
    init_from(s, platform::get_env("SystemDrive"), platform::module_path());
}

// Derives the stream state from the last bytes of an existing file, so that
// what follows continues one CFB-64 stream over all text ever written. False
// when the file cannot be opened for reading: it is new.
bool restore_cipher_state(LogFileState& s)
{
    LogCipherState& c = s.cipher;
    File file(std::fopen(s.file_name.c_str(), "rb"));
    if (!file) {
        std::copy(s.iv, s.iv + 8, c.feedback);
        c.pos = 0;
        return false;
    }
    std::fseek(file.get(), 0, SEEK_END);
    // A failing ftell (a file past the range of long) counts as empty.
    const long size = std::max(std::ftell(file.get()), 0L);
    const long n = size % kBlock;
    // The n + 8 bytes that end the file; of a file shorter than that, what
    // there is, aligned to the end.
    std::uint8_t tail[2 * kBlock] = {};
    const long wanted = n + kBlock;
    const long present = std::min(size, wanted);
    std::fseek(file.get(), size - present, SEEK_SET);
    // Errors of seeking and reading are not looked at.
    static_cast<void>(std::fread(tail + (wanted - present), 1, static_cast<std::size_t>(present), file.get()));
    std::copy(tail, tail + 8, c.keystream);
    std::copy(tail + 8, tail + 8 + n, c.feedback);
    if (size < kHeaderSize + kBlock)
        std::copy(s.iv, s.iv + 8, c.keystream);
    if (n != 0) {
        s.des3.encrypt_block(c.keystream, c.keystream);
    } else {
        std::copy(c.keystream, c.keystream + 8, c.feedback);
    }
    c.pos = static_cast<int>(n);
    return true;
}

}  // namespace

OpenLogFile::OpenLogFile() : lock_(state().lock)
{
    LogFileState& s = state();
    if (!s.initialised)
        log_file_init(s);
    if (s.file_name.empty())
        return;
    const bool is_new = !restore_cipher_state(s);
    s.file.reset(std::fopen(s.file_name.c_str(), "ab"));
    if (!s.file || !is_new)
        return;
    std::fwrite(kLogFileMagic.data(), 1, kLogFileMagic.size(), s.file.get());
    std::fwrite(s.salt, 1, sizeof s.salt, s.file.get());
    write("Log file initialized...", -1);
    std::fflush(s.file.get());
    write(log_banner().c_str(), -1);
    std::fflush(s.file.get());
}

OpenLogFile::~OpenLogFile()
{
    state().file.reset();
}

bool OpenLogFile::is_open() const
{
    return state().file != nullptr;
}

void OpenLogFile::write(const char* bytes, int length)
{
    LogFileState& s = state();
    if (!s.file)
        return;
    if (length == -1)
        length = static_cast<int>(std::strlen(bytes));
    LogCipherState& c = s.cipher;
    for (int i = 0; i < length; ++i) {
        if (c.pos == 0)
            s.des3.encrypt_block(c.feedback, c.keystream);
        const std::uint8_t cipher = c.keystream[c.pos] ^ static_cast<std::uint8_t>(bytes[i]);
        c.feedback[c.pos] = cipher;
        std::fputc(cipher, s.file.get());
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

void log_report_file_state()
{
    LogFileState& s = state();
    std::string reason;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.initialised)
            log_file_init(s);
        reason = s.off_reason;
    }
    if (!reason.empty())
        log_printf(1, "log_file_init: file logging is off: %s", reason.c_str());
}
