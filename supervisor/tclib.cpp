// Loading the token library named by `tclib` and its C_GetTInterface.
#include "supervisor/tclib.h"

namespace {

using CGetTInterface = void (*)(void** slot);

}  // namespace

TcLib load_tc_lib(const char* path)
{
    TcLib lib{nullptr, platform::load_library(path)};
    if (lib.module) {
        void* symbol = platform::library_symbol(lib.module, "C_GetTInterface");
        if (symbol != nullptr) {
            reinterpret_cast<CGetTInterface>(symbol)(&lib.tc_interface);
        }
    }
    return lib;
}
