# Runs a program of the Windows build under wine (the build's
# CMAKE_CROSSCOMPILING_EMULATOR):
#     sh wine-emulator.sh <build folder> [--unit-test] <program> [arguments...]
# A sourced file sees the positional parameters of its caller, so wine-env.sh
# reads the build folder from $1 here.
#
# --unit-test (the unit-test programs' emulator, for their runs and their
# test discovery): the program prints STARTED_LINE to standard error from its
# earliest constructor (testsupport/unit_test_started_win32.cpp), so a run
# without that line is one that Wine never started, which it does now and
# then under load. Such a run goes once more, and so does a run whose tests
# all passed (its own result file says so) that then failed in the exit of
# Wine's loader: ld.so's dl-fini.c assertion as the last line printed, with
# the status 127 that ld.so gives it. Nothing else is run again. A retry is
# said on standard error and, with PELLOMAR_RETRY_DIR set, recorded there in
# a file of its own (test, cause, result, the first run's output). The
# program's status is printed after it ends; the started line is left out of
# what it printed.
. "$(dirname "$0")/../scripts/wine-env.sh" || exit 1
shift
if [ "${1:-}" != --unit-test ]; then
    exec wine "$@"
fi
shift

STARTED_LINE='unit-test program started'
LOADER_EXIT_LINE='Inconsistency detected by ld.so: dl-fini.c'
LOADER_EXIT_STATUS=127

tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

name=${1##*/}
listing=0
test=$name
for arg; do
    case $arg in
    --gtest_list_tests) listing=1 test="$name (test discovery)" ;;
    --gtest_filter=*) test="$name: ${arg#--gtest_filter=}" ;;
    esac
done

# Passes on what the program printed, less the started line, and keeps a
# copy without carriage returns in the file $1.
relay() {
    awk -v started="$STARTED_LINE" -v copy="$1" '
        { raw = $0; sub(/\r$/, ""); print > copy; fflush(copy) }
        $0 != started { print raw; fflush() }'
}

# run_once <copy> <program> [arguments...]: one run; its status in $status.
# The program writes into files, never into a pipe: a Wine process that it
# leaves behind (a headless conhost.exe, say) inherits its standard streams,
# and a pipe held open by it would never reach its end. What it wrote is
# passed on once it has ended. Test discovery reads the list from standard
# output, so there only standard error goes through relay; a test run goes
# through it whole, in order, with its result file in $tmp/result.json.
run_once() {
    copy=$1
    shift
    rm -f "$tmp/result.json"
    if [ $listing = 1 ]; then
        wine "$@" >"$tmp/out" 2>"$tmp/err"
        status=$?
        relay "$copy" <"$tmp/err" >&2
        cat "$tmp/out"
    else
        GTEST_OUTPUT="json:Z:$(printf '%s' "$tmp/result.json" | tr / '\\')" wine "$@" >"$tmp/out" 2>&1
        status=$?
        relay "$copy" <"$tmp/out"
    fi
}

# True when the run's result file says that every test passed.
all_passed() {
    [ -f "$tmp/result.json" ] && python3 -c '
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8-sig"))
sys.exit(0 if r["tests"] > 0 and r["failures"] == 0 and r["errors"] == 0 else 1)' "$tmp/result.json" 2>/dev/null
}

# The cause for running the program once more, or nothing.
retry_cause() {
    if ! grep -qxF "$STARTED_LINE" "$1"; then
        echo "Wine did not start the program (no line printed), status $status"
    elif [ $listing = 0 ] && [ "$status" = $LOADER_EXIT_STATUS ] &&
        grep -v '^[[:space:]]*$' "$1" | tail -n 1 | grep -qF "$LOADER_EXIT_LINE" && all_passed; then
        echo "every test passed, then Wine's loader failed in the program's exit ($LOADER_EXIT_LINE)"
    fi
}

run_once "$tmp/first" "$@"
cause=$(retry_cause "$tmp/first")
if [ -z "$cause" ]; then
    [ $listing = 0 ] || [ "$status" != 0 ] && echo "wine-emulator.sh: $name ended with status $status" >&2
    exit "$status"
fi
echo "wine-emulator.sh: $test: $cause; running it once more" >&2
run_once "$tmp/second" "$@"
result="passed on retry"
[ "$status" = 0 ] || result="failed on retry"
echo "wine-emulator.sh: $name ended with status $status ($result)" >&2
if [ -n "${PELLOMAR_RETRY_DIR:-}" ]; then
    mkdir -p "$PELLOMAR_RETRY_DIR" &&
        record=$(mktemp "$PELLOMAR_RETRY_DIR/$name.XXXXXX.txt") &&
        {
            printf 'test: %s\ncause: %s\nresult: %s\nfirst output:\n' "$test" "$cause" "$result"
            cat "$tmp/first"
        } >"$record"
fi
exit "$status"
