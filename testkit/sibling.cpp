// A library that imports kit_sibling_dep from its own folder; the library
// loader's tests load it by its full path from a folder of their own.
extern "C" __declspec(dllimport) int kit_sibling_dep_value();

extern "C" __declspec(dllexport) int kit_sibling_value()
{
    return kit_sibling_dep_value() + 1;
}
