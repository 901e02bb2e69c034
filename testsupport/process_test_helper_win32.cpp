// The helper program of the Windows tests of the server processes and the
// instance guard. Modes:
//   sleep          sleeps for a minute (a server)
//   instance NAME  exits with what create_instance_mutex gives for NAME
//   launch         launches a sleeper, writes its id, closes its standard
//                  output and sleeps for a minute
//   close-job      launches two sleepers, writes their ids, closes the job
//                  and writes "close_job returned" if it comes back
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "supervisor/instance.h"
#include "supervisor/servers.h"
#include "testsupport/processes.h"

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
