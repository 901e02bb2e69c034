// The Windows part of platform/process_mode.h:
// how the process meets the system's reports of hard errors and faults.
#include "platform/process_mode.h"

#include <windows.h>

namespace platform {

void fail_without_dialogs()
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

// A DLL directory takes the current directory's place in the standard and
// the altered search order, and leaves the rest as every program has it
// (the program's folder, the system folders, PATH); the system folder, which
// is searched anyway, adds nothing. The empty text, which Windows documents
// for the same end, does not take the current directory out under Wine.
// The process-wide default-directories policy would drop PATH as well, and
// a CSP that CryptoAPI loads inside pellomar, or a PC/SC library, would no
// longer find the companion libraries that its installer put on PATH. The
// servers inherit the search order.
void search_libraries_in_safe_folders()
{
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    SetDllDirectoryW(length > 0 && length < MAX_PATH ? system : L"");
}

}  // namespace platform
