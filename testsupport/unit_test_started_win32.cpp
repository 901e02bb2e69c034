// Windows: the first line of every unit-test program, printed to standard
// error before any other constructor of the program runs, so that a run
// without it is one that Wine never started (cmake/wine-emulator.sh).
#include <windows.h>

namespace {

struct Started {
    Started()
    {
        static const char line[] = "unit-test program started\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
    }
};

// The earliest priority a program's own objects can have.
__attribute__((init_priority(101))) Started started;

}  // namespace
