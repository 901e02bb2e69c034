// The smart-card server and the token server: child processes tied to our life.
#pragma once

#include <cstdint>
#include <string>

// Whether the smart-card server command may be left empty: on Linux the
// system's pcscd (socket-activated) then serves PC/SC and pellomar starts no
// server of its own. Windows needs its own server.
extern const bool kSystemServerAllowed;

// Starts the command line as a child process inside our job; its id, or 0.
std::uint32_t launch_server(const char* command);

// Why the last launch_server that gave 0 failed, in the system's words
// (platform::system_error_text); empty when no system call failed (the job
// was closed, the command was empty).
std::string launch_error_text();

// Ends a server that we started, by its id; ids of 0 and processes that are
// gone (or were never ours) are passed over.
void terminate_server(std::uint32_t pid);

// Ends every process still in the job and refuses launches from now on.
// Where pellomar itself is in the job (Windows), it ends here too, with
// status 0.
void close_job();

// The number of servers started by launch_server that are still running.
int live_server_count();

// Lets go of the servers that have ended (on Linux also reaps the
// descendants adopted from them); the watchdog calls it every pass.
void collect_ended_servers();
