// The library that kit_sibling imports: it ships beside kit_sibling, in the
// same folder, as the companion libraries of a real PC/SC or token library do.
extern "C" __declspec(dllexport) int kit_sibling_dep_value()
{
    return 41;
}
