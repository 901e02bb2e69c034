// pellomar's entry point: options, start-up of the layers in order, the
// state loop, and the end.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "certprop/certprop.h"
#include "certprop/store_owner.h"
#include "devicewatch/card.h"
#include "devicewatch/command_reader.h"
#include "devicewatch/device_state.h"
#include "devicewatch/scard_api.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/net.h"
#include "platform/parent_process.h"
#include "platform/paths.h"
#include "platform/process_mode.h"
#include "platform/signals.h"
#include "platform/stdin_reader.h"
#include "platform/stdout_pipe.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "supervisor/config.h"
#include "supervisor/instance.h"
#include "supervisor/server_pids.h"
#include "supervisor/servers.h"
#include "supervisor/shutdown.h"
#include "supervisor/tclib.h"
#include "supervisor/token_export.h"
#include "supervisor/watchdog.h"

namespace {

constexpr char kInstanceName[] = "{1861AD27-845C-4EE8-9B30-C3AF664D0000}";
constexpr unsigned kServerStartWaitMs = 500;
constexpr unsigned kStepIntervalMs = 500;
constexpr int kDebugLevel = 5;
// A pellomar-certs clean holds the store's owner lock for as long as it
// takes a dead run's certificates out.
constexpr unsigned kOwnerLockWaitMs = 3000;

// Held open for the life of the process, never closed.
InstanceMutex s_instance_mutex;
std::uint32_t s_parent_pid = 0;  // the parent held since start-up; 0 for none
platform::Library s_hTcLib;
void* s_pTcInterface = nullptr;

void print_usage(const char* program)
{
    log_console_write(std::string("Usage:") + program + " -d");
}

// Options from argument 1 up to the first argument that does not begin
// with '-'; only the second character of an option counts.
void parse_options(int argc, char** argv)
{
    for (int index = 1; index < argc && argv[index][0] == '-'; ++index) {
        switch (argv[index][1]) {
        case 'd':
            g_log_level = kDebugLevel;
            break;
        case 'h':
            print_usage(argv[0]);
            std::exit(0);
        default:
            print_usage(argv[0]);
            std::exit(1);
        }
    }
}

// Hands the lower layers what they take from the supervisor.
void configure_subsystems()
{
    // The CSP is named to CryptoAPI's ANSI calls (on Linux the name as it is).
    certprop_configure(platform::utf8_to_ansi(g_config.cspname).c_str(), s_reader_name);
    devicewatch_configure(shutdown_handler);
    devicewatch_on_certificates(token_export_connection);
}

void switch_log_on()
{
    if (platform::get_env("PELLOMAR_DEBUG")) {
        g_log_level = kDebugLevel;
    }
    // A standard error that the parent does not read must not hold up
    // pellomar: console lines go through the writer's buffer.
    log_console_start_writer();
    g_log_to_console = 1;
    log_console_write("console log enabled\n");
    g_log_to_file = 1;
    log_report_file_state();
    report_config_file();
}

void log_arguments(int argc, char** argv)
{
    log_printf(3, "STARTUP: arguments:");
    for (int index = 0; index < argc; ++index) {
        log_printf(3, "%d: '%s'", index, argv[index]);
    }
}

void log_parent()
{
    if (platform::parent_process_ended()) {
        log_printf(5, "STARTUP: the parent process has ended already: it is gone once standard input ends");
    } else if (s_parent_pid == 0) {
        log_printf(5, "STARTUP: the parent process cannot be held: its end is seen only through the pipes");
    } else {
        log_printf(5, "STARTUP: parent process %u held", static_cast<unsigned>(s_parent_pid));
    }
    if (platform::stdin_pipe_process() != 0) {
        log_printf(5, "STARTUP: process %u at the other end of standard input held",
                   static_cast<unsigned>(platform::stdin_pipe_process()));
    }
}

// A start that fails once the instance guard is taken (no other instance
// runs) removes the certificates that a run which crashed left, as the
// start would have done before its first device state.
[[noreturn]] void exit_after_clean_up(int status)
{
    if (g_config.cspname[0] != '\0') {
        clearMyStore();
    }
    std::exit(status);
}

void create_instance_guard()
{
    if (create_instance_mutex(kInstanceName, &s_instance_mutex) == kErrorAlreadyExists) {
        log_printf(1, "another instance already exists\n");
        std::exit(0);
    }
}

void start_winsock()
{
    int net_error = 0;
    if (!platform::net_startup(&net_error)) {
        log_printf(1, "Failed to initialize Winsock. Error Code : %d\n", net_error);
        exit_after_clean_up(0);
    }
    log_printf(3, "Winsock initialised.\n");
}

void check_required_settings()
{
    if (g_config.altscard[0] == '\0') {
        log_printf(3, "ALT SCARD path not set in conf file!");
        exit_after_clean_up(1);
    }
    if (g_config.altscardservercmd[0] == '\0') {
        if (!kSystemServerAllowed) {
            log_printf(3, "ALT SCARD SERVER CMD not set in conf file!");
            exit_after_clean_up(1);
        }
        log_printf(3, "ALT SCARD SERVER CMD not set in conf file: no smart-card server is started, the system's "
                      "service (pcscd) serves PC/SC");
    }
}

// Beside the line of a failed start or load: the system's own words.
void log_launch_error()
{
    const std::string why = launch_error_text();
    if (!why.empty()) {
        log_printf(3, "launch_server: %s", why.c_str());
    }
}

void log_library_error(const char* path)
{
    const std::string why = platform::library_error_text();
    if (!why.empty()) {
        log_printf(3, "load_library: '%s': %s", path, why.c_str());
    }
}

void start_altscard_server()
{
    log_printf(3, "opening ALT SCARD SERVER: %s", g_config.altscardservercmd);
    g_altscard_server_pid = launch_server(g_config.altscardservercmd);
    if (g_altscard_server_pid == 0) {
        log_printf(3, "ERROR: opening ALT SCARD SERVER: %s", g_config.altscardservercmd);
        log_launch_error();
        // The later failures end through the shutdown, which removes them;
        // this one ends at once.
        exit_after_clean_up(1);
    }
    log_printf(3, "ALT SCARD SERVER: %s; PID=%d", g_config.altscardservercmd, static_cast<int>(g_altscard_server_pid));
    platform::sleep_ms(kServerStartWaitMs);
}

// The smart-card server (unless the system's serves PC/SC), then (when
// configured) the token server.
void start_servers()
{
    if (g_config.altscardservercmd[0] != '\0') {
        start_altscard_server();
    }
    if (g_config.tcservercmd[0] != '\0') {
        log_printf(3, "opening TC SERVER: %s", g_config.tcservercmd);
        g_tc_server_pid = launch_server(g_config.tcservercmd);
        if (g_tc_server_pid == 0) {
            log_printf(3, "ERROR: opening TC SERVER: %s", g_config.tcservercmd);
            log_launch_error();
            shutdown_handler(15);
        }
        log_printf(3, "TC SERVER: %s; PID=%d", g_config.tcservercmd, static_cast<int>(g_tc_server_pid));
    }
}

// The alternative PC/SC library, then (when configured) the token library.
void load_libraries()
{
    if (loadAltScard(g_config.altscard) == 0) {
        log_printf(3, "Error loading ALT SCARD: %s!", g_config.altscard);
        log_library_error(g_config.altscard);
        shutdown_handler(15);
    }

    if (g_config.tclib[0] != '\0') {
        log_printf(3, "STARTUP: initializing TC LIB");
        const TcLib tc_lib = load_tc_lib(g_config.tclib);
        s_pTcInterface = tc_lib.tc_interface;
        s_hTcLib = tc_lib.module;
        if (s_pTcInterface == nullptr) {
            log_printf(3, "Error loading TC LIB: %s!", g_config.tclib);
            log_library_error(g_config.tclib);
            shutdown_handler(15);
        }
        log_printf(3, "TC LIB loaded@ %p!", s_hTcLib.os_handle);
    }
}

void start_command_reader()
{
    // The id is published only once the thread runs: shutdown_handler,
    // maybe on another thread, stops the reader when it sees an id.
    std::uint32_t thread_id = 0;
    unsigned thread_error = 0;
    s_hThread = platform::start_thread(command_reader, nullptr, &thread_id, &thread_error);
    if (!s_hThread) {
        log_printf(3, "Error calling CreateThread(): %d", static_cast<int>(thread_error));
        shutdown_handler(15);
    }
    std::atomic_ref<std::uint32_t>(s_thread_id).store(thread_id);
}

// The parent has gone: the orderly end, as on its exit command.
[[noreturn]] void parent_gone(const char* why)
{
    log_printf(3, "the parent is gone (%s): shutting down", why);
    shutdown_handler(15);
}

void write_report()
{
    log_console_catch_up();
    if (platform::write_stdout_line(static_cast<char>(s_state_report & 0xFF)) == platform::StdoutWrite::reader_gone) {
        parent_gone("a report cannot be written, standard output is closed");
    }
}

[[noreturn]] void run_main_loop()
{
    for (;;) {
        platform::sleep_ms(kStepIntervalMs);
        device_state_step();
        if (s_state_report >= 0) {
            write_report();
            s_state_report = -1;
        }
        // A parent that closes only standard input still reads the reports;
        // once it has ended, nobody reads them, whatever the pipe can tell.
        if (platform::stdin_ended()) {
            if (platform::stdout_reader_gone()) {
                parent_gone("standard input has ended and standard output is closed");
            }
            if (platform::parent_process_ended()) {
                parent_gone("standard input has ended and the parent process has ended");
            }
        }
        check_altscard_server_alive();
    }
}

}  // namespace

// The start-up steps in their order; every one that fails ends the process.
int main(int argc, char** argv)
{
    platform::fail_without_dialogs();
    platform::search_libraries_in_safe_folders();
    s_parent_pid = platform::hold_parent_process();
    platform::route_shutdown_signals(shutdown_handler, session_end_handler, forced_end_handler);
    read_config();
    configure_subsystems();
    switch_log_on();
    log_arguments(argc, argv);
    log_parent();
    parse_options(argc, argv);
    create_instance_guard();
    // Held until the process ends, so that pellomar-certs clean leaves this
    // run's certificates alone.
    store_owner::hold_owner_lock(kOwnerLockWaitMs);
    start_winsock();
    check_required_settings();
    token_export_configure();
    start_servers();
    load_libraries();
    // s_state_lock is a std::timed_mutex, ready since the program was loaded.

    // Certificates left in the user's store by an earlier run go before the
    // first device state is looked at.
    clearMyStore();

    start_command_reader();
    run_main_loop();
}
