// Time of clearMyStore over the current user's store as it stands (run.py
// fills it first): prints the figure, asserts nothing.
//
//     clear_my_store_bench <csp name> [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "certprop/certprop.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: clear_my_store_bench <csp name>\n");
        return 2;
    }
    certprop_configure(argv[1], "");
    const auto start = std::chrono::steady_clock::now();
    clearMyStore();
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("clearMyStore: %.1f ms\n", elapsed.count());
    return 0;
}
