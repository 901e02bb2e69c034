// Process helpers for the tests of the server processes and the instance
// guard, one implementation per platform.
#pragma once

#include <cstdint>
#include <string>

#include "supervisor/instance.h"

// A command line for launch_server that runs a program sleeping for a minute.
std::string sleeper_command();

// True when the process has ended (or is gone) within timeout_ms.
bool process_ended(std::uint32_t pid, int timeout_ms);

// Starts a sleeper without launch_server and gives its id;
// end_unrelated_sleeper ends it.
std::uint32_t start_unrelated_sleeper();
void end_unrelated_sleeper(std::uint32_t pid);

// What create_instance_mutex gives for the name in another process.
std::uint32_t instance_code_in_other_process(const std::string& name);

// Closes a guard that create_instance_mutex gave.
void release_instance(InstanceMutex handle);
