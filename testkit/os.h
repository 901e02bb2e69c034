// Process, environment and loader services of the kit's programs and tests.
// os.cpp holds the portable part, os_posix.cpp and os_win32.cpp the system calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kitos {

// The platform's id of this process.
unsigned long process_id();

// The id under which the host system can signal this process: under Wine
// the Linux process id, elsewhere process_id().
unsigned long host_process_id();

// The folder of the running program, without a trailing separator.
std::string program_dir();

bool set_env(const std::string& name, const std::string& value);

// A started program; terminated on destruction if it still runs.
class Child {
public:
    Child() = default;
    explicit Child(std::intptr_t handle) : handle_(handle) {}
    ~Child();
    Child(Child&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool valid() const { return handle_ != -1; }
    // The exit status once the program ended within timeout_ms, else -1.
    int wait_exit(int timeout_ms);
    void terminate();

private:
    std::intptr_t handle_ = -1;
};

// Starts argv[0] with the given arguments, standard streams inherited.
Child spawn_child(const std::vector<std::string>& argv);

// A loaded shared library; unloaded on destruction.
class Library {
public:
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // The address of an export, null when the library does not export it.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

}  // namespace kitos
