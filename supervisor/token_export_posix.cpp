// The POSIX part of the token export: `p11-kit server` started as one of
// our servers (servers.h), for the connected token, on the address
// `$XDG_RUNTIME_DIR/p11-kit/pkcs11` that p11-kit-client.so looks at first.
//
// p11-kit's server forks one `p11-kit remote` per client connection and
// leaves those running when the server alone ends: the export ends with
// terminate_server, which kills the server's whole process group, so that a
// client that holds a session loses the token as surely as a new client.
#include "supervisor/token_export.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/posix/unique_fd.h"
#include "supervisor/config.h"
#include "supervisor/servers.h"
#include "supervisor/servers_posix.h"

namespace {

// The server binds its socket before it reads any module: it answers within
// a few milliseconds. The wait runs inside a state step, which holds the
// state lock, so it stays short.
constexpr unsigned kUpWaitMs = 1000;
// A killed server's socket refuses connections once the process is gone.
constexpr unsigned kGoneWaitMs = 500;
constexpr unsigned kPollMs = 5;

// Guards the state below: the main thread starts and ends the export, the
// thread that shuts down ends it. Taken after s_state_lock, before the
// servers' own lock.
std::mutex s_export_lock;
bool s_enabled = false;
std::string s_socket;  // the address; empty while the export is off
std::uint32_t s_server = 0;
std::string s_provider;  // of the running export: the module file and the token URI
std::string s_uri;

// How a connection to the address went.
enum class Socket { none, live, refused, other };
int s_probe_error = 0;  // the errno of the last probe that gave Socket::other

Socket probe_socket(const std::string& path, UniqueFd* connected = nullptr)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        s_probe_error = ENAMETOOLONG;
        return Socket::other;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        s_probe_error = errno;
        return Socket::other;
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN) {
        if (connected != nullptr) {
            *connected = std::move(fd);
        }
        return Socket::live;  // EAGAIN: a full backlog, someone listens
    }
    if (errno == ENOENT) {
        return Socket::none;
    }
    if (errno == ECONNREFUSED) {
        return Socket::refused;
    }
    s_probe_error = errno;
    return Socket::other;
}

// Who holds the live socket, in words: the peer's pid, program and uid.
std::string socket_holder(const UniqueFd& fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0) {
        return "a process that cannot be named";
    }
    std::ifstream comm("/proc/" + std::to_string(peer.pid) + "/comm");
    std::string program;
    std::getline(comm, program);
    return "PID=" + std::to_string(peer.pid) + (program.empty() ? "" : " ('" + program + "')") + ", uid " +
           std::to_string(peer.uid);
}

// A word for split_command_line: single-quoted, quotes inside closed and
// reopened around a backslashed quote.
std::string quoted(const std::string& word)
{
    std::string text = "'";
    for (const char c : word) {
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

// The user's name for the server's -u, which takes no number; empty when
// the uid has no passwd entry (the folder, 0700, then alone keeps others out).
std::string user_name()
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return {};
    }
    return entry.pw_name;
}

bool program_found(const char* program)
{
    const std::string self = platform::module_path();
    for (const std::string& path :
         program_candidates(program, std::getenv("PATH"), self.substr(0, self.find_last_of('/') + 1))) {
        if (access(path.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Ends the running server's group and takes away the socket it leaves.
void end_server()
{
    if (s_server == 0) {
        return;
    }
    terminate_server(s_server);
    s_server = 0;
    const std::int64_t deadline = platform::process_clock_ms() + kGoneWaitMs;
    while (probe_socket(s_socket) == Socket::live && platform::process_clock_ms() < deadline) {
        platform::sleep_ms(kPollMs);
    }
    if (probe_socket(s_socket) == Socket::refused) {
        unlink(s_socket.c_str());
    }
}

// Makes the socket's folder when it is missing (the server would end without
// a word) and clears a stale socket; false, with a line, when the address is
// someone else's: the export is then off for this run.
bool address_is_ours()
{
    const std::string folder = s_socket.substr(0, s_socket.find_last_of('/'));
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        log_printf(3, "token_export: the folder '%s' cannot be made (%s): the token is not exported", folder.c_str(),
                   std::strerror(errno));
        return false;
    }
    UniqueFd peer;
    switch (probe_socket(s_socket, &peer)) {
    case Socket::none:
        return true;
    case Socket::refused:
        unlink(s_socket.c_str());  // stale: its server was killed
        return true;
    case Socket::live:
        log_printf(3,
                   "token_export: '%s' is a live socket that pellomar did not start, held by %s: left alone, the "
                   "export is off for this run",
                   s_socket.c_str(), socket_holder(peer).c_str());
        break;
    case Socket::other:
        log_printf(3,
                   "token_export: '%s' is there and takes no connection (%s): left alone, the export is off for "
                   "this run",
                   s_socket.c_str(), std::strerror(s_probe_error));
        break;
    }
    s_enabled = false;
    return false;
}

// Starts the server for s_provider and s_uri and waits until it answers;
// began is when the export's start began (its line says how long it took).
void start_server(std::int64_t began)
{
    if (!address_is_ours()) {
        return;
    }
    std::string command = "p11-kit server -f";
    if (const std::string name = user_name(); !name.empty()) {
        command += " -u " + quoted(name);
    }
    command += " -n " + quoted(s_socket) + " --provider " + quoted(s_provider) + " " + quoted(s_uri);
    const std::uint32_t pid = launch_server(command.c_str());
    if (pid == 0) {
        log_printf(3, "token_export: the p11-kit server did not start (%s): the token is not exported",
                   launch_error_text().c_str());
        return;
    }
    const std::int64_t started = platform::process_clock_ms();
    while (probe_socket(s_socket) != Socket::live) {
        if (platform::process_clock_ms() - started >= kUpWaitMs) {
            s_server = pid;
            end_server();
            log_printf(3,
                       "token_export: the p11-kit server PID=%u did not answer on '%s' within %u ms: the token is "
                       "not exported",
                       static_cast<unsigned>(pid), s_socket.c_str(), kUpWaitMs);
            return;
        }
        platform::sleep_ms(kPollMs);
    }
    s_server = pid;
    log_printf(3, "token_export: '%s' offered on '%s' (p11-kit server PID=%u, up in %lld ms, %lld ms in all)",
               s_uri.c_str(), s_socket.c_str(), static_cast<unsigned>(pid),
               static_cast<long long>(platform::process_clock_ms() - started),
               static_cast<long long>(platform::process_clock_ms() - began));
}

}  // namespace

void token_export_configure()
{
    const std::lock_guard lock(s_export_lock);
    const ExportSetting parsed = parse_export_setting(g_config.p11export);
    const bool own_server = g_config.altscardservercmd[0] != '\0';
    const bool on = parsed == ExportSetting::on || (parsed != ExportSetting::off && own_server);
    if (parsed == ExportSetting::unknown) {
        log_printf(3, "token_export: p11export='%s' is neither on nor off: taken as unset (%s)", g_config.p11export,
                   on ? "on" : "off");
    }
    if (!on) {
        log_printf(5, "token_export: the connected token is not exported (p11export)");
        return;
    }
    if (g_config.cspname[0] == '\0') {
        log_printf(5, "token_export: no cspname: there is no token to export");
        return;
    }
    const std::optional<std::string> runtime = platform::get_env("XDG_RUNTIME_DIR");
    struct stat folder {};
    if (!runtime || !runtime->starts_with('/') || stat(runtime->c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        log_printf(3, "token_export: p11export is on but XDG_RUNTIME_DIR names no folder: the token is not exported");
        return;
    }
    const std::string client = std::string(PELLOMAR_P11_MODULE_PATH) + "/p11-kit-client.so";
    const bool have_program = program_found("p11-kit");
    if (!have_program || access(client.c_str(), R_OK) != 0) {
        log_printf(3,
                   "token_export: p11export is on but %s is missing (packages p11-kit and p11-kit-modules): the "
                   "token is not exported",
                   have_program ? ("'" + client + "'").c_str() : "the program p11-kit");
        return;
    }
    s_socket = *runtime + "/p11-kit/pkcs11";
    s_enabled = true;
    log_printf(5, "token_export: the connected token is exported on '%s'", s_socket.c_str());
}

void token_export_connection(bool connected)
{
    const std::int64_t began = platform::process_clock_ms();
    const std::lock_guard lock(s_export_lock);
    if (!s_enabled) {
        return;
    }
    if (s_server != 0) {
        end_server();
        log_printf(3, "token_export: the export of '%s' ended", s_uri.c_str());
    }
    if (!connected) {
        return;
    }
    const std::optional<csp::TokenIdentity> token = csp::connected_token();
    if (!token || token->module_file.empty()) {
        log_printf(3, "token_export: the provider shows no token in the connected reader: the token is not exported");
        return;
    }
    s_provider = token->module_file;
    s_uri = token_uri(*token);
    start_server(began);
}

void token_export_restart()
{
    const std::int64_t began = platform::process_clock_ms();
    const std::lock_guard lock(s_export_lock);
    if (!s_enabled || s_server == 0) {
        return;
    }
    end_server();
    log_printf(3, "token_export: the smart-card server was started anew: the export of '%s' starts again",
               s_uri.c_str());
    start_server(began);
}

void token_export_stop()
{
    const std::lock_guard lock(s_export_lock);
    const std::uint32_t pid = s_server;
    s_enabled = false;
    if (pid != 0) {
        end_server();
        log_printf(3, "** EXIT ** pellomar: SIGTERM token export ended (p11-kit server PID=%u)",
                   static_cast<unsigned>(pid));
    }
}
