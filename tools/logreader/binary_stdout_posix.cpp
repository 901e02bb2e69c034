#include "tools/logreader/binary_stdout.h"

// POSIX streams do not translate line ends.
void set_stdout_binary() {}
