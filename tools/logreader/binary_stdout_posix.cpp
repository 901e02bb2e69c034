// The Linux part of binary_stdout.h: standard output is never translated.
#include "tools/logreader/binary_stdout.h"

// POSIX streams do not translate line ends.
void set_stdout_binary() {}
