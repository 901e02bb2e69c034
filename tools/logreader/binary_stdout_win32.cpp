// The Windows part of binary_stdout.h: standard output switched to binary mode.
#include "tools/logreader/binary_stdout.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

void set_stdout_binary()
{
    _setmode(_fileno(stdout), _O_BINARY);
}
