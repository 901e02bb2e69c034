// The kit's token library. With VTOKEN_EXPORT_INTERFACE set to 1 it exports
// C_GetTInterface, which hands out a static interface record; with 0 the
// library lacks that export, as a broken token library would.

#if VTOKEN_EXPORT_INTERFACE

#ifdef _WIN32
#define VTOKEN_EXPORT extern "C" __declspec(dllexport)
#else
#define VTOKEN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

struct TokenInterface {
    unsigned version;
    const char* name;
};

const TokenInterface s_interface{1, "vtoken"};

}  // namespace

VTOKEN_EXPORT int C_GetTInterface(void** slot)
{
    if (!slot) {
        return 1;
    }
    *slot = const_cast<TokenInterface*>(&s_interface);
    return 0;
}

#endif
