# Runs a program of the Windows build under wine (the build's
# CMAKE_CROSSCOMPILING_EMULATOR):
#     sh wine-emulator.sh <build folder> <program> [arguments...]
# A sourced file sees the positional parameters of its caller, so wine-env.sh
# reads the build folder from $1 here.
. "$(dirname "$0")/../scripts/wine-env.sh" || exit 1
shift
exec wine "$@"
