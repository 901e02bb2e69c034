// How the process meets the system's reports of hard errors and faults.
#pragma once

namespace platform {

// Lets no dialog wait for a user on this process's behalf: a critical error,
// a missing file or a bad library image fails the call that met it, and a
// crash ends the process. The processes it starts inherit the mode. Nothing
// to do on POSIX.
void fail_without_dialogs();

// Takes the current directory out of every search for a library, by a bare
// name or for the imports of a library loaded by its full path; the
// program's folder, the system folders and PATH remain. Nothing to do on
// POSIX.
void search_libraries_in_safe_folders();

}  // namespace platform
