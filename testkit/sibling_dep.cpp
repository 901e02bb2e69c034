// The library that kit_sibling imports: it ships beside kit_sibling, in the
// same folder (or in a folder on PATH), as the companion libraries of a real
// PC/SC or token library do. The planted copy, which a test puts into the
// current folder, answers otherwise, so that a library that took it shows it.
#if defined(KIT_SIBLING_DEP_PLANTED)
constexpr int kValue = 666;
#else
constexpr int kValue = 41;
#endif

extern "C" __declspec(dllexport) int kit_sibling_dep_value()
{
    return kValue;
}
