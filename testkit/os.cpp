/*
 * Ends the owned program on destruction and before a move assignment replaces it.
 */
#include "testkit/os.h"

namespace kitos {

Child::~Child()
{
    terminate();
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        terminate();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

}  // namespace kitos
