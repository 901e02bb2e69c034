// The helper program of the Windows tests of the server processes and the
// instance guard. Modes:
//   sleep          sleeps for a minute (a server)
//   instance NAME  exits with what create_instance_mutex gives for NAME
//   launch         launches a sleeper, writes its id, closes its standard
//                  output and sleeps for a minute
//   launch-with-pipe
//                  holds an inheritable pipe end that is not a standard
//                  handle, launches a sleeper, closes its own copy of that
//                  end and writes the sleeper's id and whether the pipe broke;
//                  then as launch
//   close-job      launches two sleepers, writes their ids, closes the job
//                  and writes "close_job returned" if it comes back
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "supervisor/instance.h"
#include "supervisor/servers.h"
#include "testsupport/processes.h"

namespace {

// True when every writer of the pipe has closed it within timeout_ms.
bool pipe_broken(HANDLE read_end, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, nullptr, nullptr)) {
            return GetLastError() == ERROR_BROKEN_PIPE;
        }
        Sleep(10);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "sleep") == 0) {
        Sleep(60000);
        return 0;
    }
    if (std::strcmp(mode, "instance") == 0 && argc > 2) {
        InstanceMutex handle;
        return static_cast<int>(create_instance_mutex(argv[2], &handle));
    }
    if (std::strcmp(mode, "launch") == 0) {
        std::printf("%u\n", static_cast<unsigned>(launch_server(sleeper_command().c_str())));
        std::fclose(stdout);
        Sleep(60000);
        return 0;
    }
    if (std::strcmp(mode, "launch-with-pipe") == 0) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
            return 4;
        }
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        const unsigned server = launch_server(sleeper_command().c_str());
        CloseHandle(write_end);
        const std::string broke = pipe_broken(read_end, 10000) ? "pipe broken" : "pipe held";
        std::printf("%u\n%s\n", server, broke.c_str());
        std::fclose(stdout);
        Sleep(60000);
        return 0;
    }
    if (std::strcmp(mode, "close-job") == 0) {
        const unsigned first = launch_server(sleeper_command().c_str());
        const unsigned second = launch_server(sleeper_command().c_str());
        std::printf("%u\n%u\n", first, second);
        std::fflush(stdout);
        close_job();
        std::printf("close_job returned\n");
        return 3;
    }
    return 2;
}
