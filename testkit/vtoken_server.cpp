// vtoken-server: the kit's token server. It serves nothing: it records its
// process id in the file named by --pids, if given, and runs until killed.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "testkit/kit.h"

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--pids" && i + 1 < argc) {
            kit::record_pid(argv[++i]);
        } else {
            std::fputs("usage: vtoken-server [--pids PATH]\n", stderr);
            return 2;
        }
    }
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(1));
    }
}
