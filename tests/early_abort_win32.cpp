// Windows: a unit-test program that aborts in a static constructor, before
// main, on its first run (when the file that EARLY_ABORT_STATE names does
// not exist yet) and passes after; the retry rules' test (retry_rules.py)
// runs it to show that such an end is never taken for one that Wine caused.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

struct AbortOnFirstRun {
    AbortOnFirstRun()
    {
        const char* state = std::getenv("EARLY_ABORT_STATE");
        if (state == nullptr) {
            return;
        }
        if (std::FILE* seen = std::fopen(state, "r")) {
            std::fclose(seen);
            return;
        }
        if (std::FILE* made = std::fopen(state, "w")) {
            std::fclose(made);
        }
        std::abort();
    }
};

AbortOnFirstRun abort_on_first_run;

}  // namespace

TEST(EarlyAbort, Passes)
{
    SUCCEED();
}
