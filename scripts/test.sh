#!/usr/bin/env bash
# Every test of the project on a fresh machine: installs the packages, builds
# the Linux and the Windows presets, checks the house style of the tree, runs
# both CTest suites (unit tests, fuzz-corpus replays and end-to-end suites;
# the Windows one under Wine) and the speedups suite for Debian's python3
# too, the release packages (.deb, .zip, Python wheels and sdist,
# scripts/packages.sh), then the unit tests of the sanitizer build and a
# short fuzz run of the control channel.
#
#   bash scripts/test.sh                   everything (the README's test command, .ci/run)
#   bash scripts/test.sh --quick [FILE...] the developer's loop, about a minute
#                                          warm: both builds (incremental),
#                                          clang-format over the tree,
#                                          clang-tidy over the given files or
#                                          those changed since main, and both
#                                          CTest suites without the tests
#                                          labelled `slow`
#
#   PELLOMAR_JOBS=N        parallel build and test jobs (default and most:
#                          the number of cores)
#   PELLOMAR_SKIP_ASAN=1   leave out the sanitizer build
#   PELLOMAR_FUZZ_SECONDS  length of the fuzz run (default 20; 0 leaves it out)
#   PELLOMAR_REPEAT=N      run the end-to-end suites N times in a row on each
#                          build (default 1), to hunt a flaky test; every
#                          round counts in the totals
#
# A test that Wine failed to start (tests/harness.py: an end-to-end test
# method whose pellomar Wine's CreateProcess failed; cmake/wine-emulator.sh:
# a unit-test program that Wine did not start or whose loader exit failed
# after every test passed) runs once more by itself and leaves a record under
# build/test-retries; the summary counts those that passed on retry and
# lists every retried test with its cause.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

quick=0
tidy_files=()
if [[ ${1:-} == --quick ]]; then
    quick=1
    shift
    tidy_files=("$@")
elif (($#)); then
    echo "usage: bash scripts/test.sh [--quick [FILE...]]" >&2
    exit 2
fi

started=$(date +%s)
cores=$(nproc)
jobs=${PELLOMAR_JOBS:-$cores}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "PELLOMAR_JOBS must be a whole number of 1 or more, not '$jobs'" >&2
    exit 2
fi
((jobs > cores)) && jobs=$cores
repeat=${PELLOMAR_REPEAT:-1}
if ! [[ "$repeat" =~ ^[1-9][0-9]*$ ]]; then
    echo "PELLOMAR_REPEAT must be a whole number of 1 or more, not '$repeat'" >&2
    exit 2
fi

passed=0
failed=0
failures=()

# The records of the tests run once more: a folder per stage, which the
# stage's tests find in PELLOMAR_RETRY_DIR, its title in a file beside it.
retry_root=$ROOT/build/test-retries
rm -rf "$retry_root"
mkdir -p "$retry_root"
stages=0

log() {
    printf '\n=== %s (%ds)\n' "$*" $(($(date +%s) - started))
    stages=$((stages + 1))
    PELLOMAR_RETRY_DIR=$retry_root/$(printf '%02d' "$stages")
    export PELLOMAR_RETRY_DIR
    printf '%s\n' "$*" >"$PELLOMAR_RETRY_DIR.title"
}

# Runs a stage; a failing stage is counted and the run goes on.
stage() {
    local name=$1
    shift
    log "$name"
    if "$@"; then
        return 0
    fi
    failures+=("$name")
    return 1
}

# A stage that counts as one test.
checked_stage() {
    if stage "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
}

# ctest with its results added to the totals. Its output stays in
# $ctest_out, its number of failures in $ctest_failed, until the next call.
ctest_out=$(mktemp)
trap 'rm -f "$ctest_out"' EXIT
ctest_failed=0
run_ctest() {
    local name=$1
    shift
    log "$name"
    ctest --output-on-failure "$@" 2>&1 | tee "$ctest_out"
    local rc=${PIPESTATUS[0]}
    local line total
    ctest_failed=0
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_out" | tail -n1)
    if [[ -n "$line" ]]; then
        ctest_failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
        passed=$((passed + total - ctest_failed))
        failed=$((failed + ctest_failed))
    fi
    if [[ $rc -ne 0 || -z "$line" ]]; then
        failures+=("$name")
        [[ -z "$line" ]] && failed=$((failed + 1))
    fi
}

# The end-to-end suites, PELLOMAR_REPEAT rounds of them.
run_e2e() {
    local name=$1 preset=$2
    shift 2
    local round title
    for ((round = 1; round <= repeat; ++round)); do
        title=$name
        ((repeat > 1)) && title="$name (round $round of $repeat)"
        run_ctest "$title" --preset "$preset" "$@"
    done
}

# The shared Wine prefix (WINEPREFIX and friends) of a Windows build; its
# persistent wineserver ends with the stage that started it (end_wine), so
# that no later run meets it.
use_wine() {
    # shellcheck disable=SC1091
    source scripts/wine-env.sh "$1" || failures+=("wine-env")
}
end_wine() {
    if [[ -d $1/wineprefix ]]; then
        WINEPREFIX=$ROOT/$1/wineprefix wineserver -k 2>/dev/null
    fi
    return 0
}

# The end-to-end suites mostly wait on pellomar's 500 ms steps, so twice as
# many of them run at once as there are jobs.
e2e_jobs=$((2 * jobs > 4 ? 2 * jobs : 4))

if ((quick)); then
    stage "setup" bash scripts/setup.sh || { echo "setup failed"; exit 1; }
    . scripts/python310.sh
    linux_ok=0 windows_ok=0
    [[ -f build/linux/CMakeCache.txt ]] || stage "configure linux" cmake --preset linux "${py_args[@]}"
    stage "build linux" cmake --build --preset linux -j "$jobs" && linux_ok=1
    [[ -f build/windows/CMakeCache.txt ]] || stage "configure windows" cmake --preset windows
    stage "build windows" cmake --build --preset windows -j "$jobs" && windows_ok=1
    checked_stage "style (clang-format; clang-tidy on the changed files)" \
        env PELLOMAR_JOBS="$jobs" bash scripts/style.sh --changed "${tidy_files[@]}"
    if ((linux_ok)); then
        run_ctest "ctest linux: all but slow" --preset linux -LE slow -j "$e2e_jobs" --timeout 600
    fi
    if ((windows_ok)); then
        use_wine build/windows
        run_ctest "ctest windows (wine): all but slow" --preset windows -LE slow -j "$e2e_jobs" --timeout 600
        end_wine build/windows
    fi
else
    stage "setup" bash scripts/setup.sh || { echo "setup failed"; exit 1; }

    . scripts/python310.sh

    linux_ok=0
    if stage "configure linux" cmake --preset linux "${py_args[@]}" &&
        stage "build linux" cmake --build --preset linux -j "$jobs"; then
        linux_ok=1
    fi

    windows_ok=0
    if stage "configure windows" cmake --preset windows &&
        stage "build windows" cmake --build --preset windows -j "$jobs"; then
        windows_ok=1
    fi

    # The house style over the whole tree: clang-format and clang-tidy,
    # through the compilation databases of both builds (scripts/style.sh).
    checked_stage "style (clang-format, clang-tidy)" env PELLOMAR_JOBS="$jobs" bash scripts/style.sh

    if ((linux_ok)); then
        run_ctest "ctest linux: unit tests" --preset linux -LE e2e -j "$jobs" --timeout 600
        run_e2e "ctest linux: end-to-end suites" linux -L e2e -j "$e2e_jobs" --timeout 1200
    fi

    # The speedups module built for Debian's own Python 3.11 as well, in a
    # build folder of its own, and its suite run there (the linux preset
    # builds it for 3.10). The fuzz run stays with the 3.10 build.
    speedups311=build/speedups-cp311
    if stage "configure speedups for Debian's python3" \
        cmake -S speedups -B "$speedups311" -DPython3_EXECUTABLE=/usr/bin/python3 &&
        stage "build speedups for Debian's python3" cmake --build "$speedups311" -j "$jobs"; then
        run_ctest "ctest speedups (Debian's python3)" --test-dir "$speedups311" -j "$jobs" --timeout 600 \
            -E '^speedups\.fuzz_asan$'
    fi

    if ((windows_ok)); then
        use_wine build/windows
        run_ctest "ctest windows (wine): unit tests" --preset windows -LE e2e -j "$jobs" --timeout 600
        run_e2e "ctest windows (wine): end-to-end suites" windows -L e2e -j "$e2e_jobs" --timeout 1200
        end_wine build/windows
    fi

    # The packages a user installs, from the release presets in their own
    # build folders, and the Python wheel; checked by scripts/packages.sh.
    run_packages() {
        local out line
        out=$(mktemp)
        log "packages"
        PELLOMAR_JOBS=$jobs bash scripts/packages.sh 2>&1 | tee "$out"
        local rc=${PIPESTATUS[0]}
        line=$(grep -E '^packages: [0-9]+ passed, [0-9]+ failed$' "$out" | tail -n1)
        if [[ -n "$line" ]]; then
            passed=$((passed + $(sed -E 's/^packages: ([0-9]+) passed.*/\1/' <<<"$line")))
            failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")))
        else
            failed=$((failed + 1))
        fi
        if [[ $rc -ne 0 || -z "$line" ]]; then
            failures+=("packages")
        fi
        rm -f "$out"
    }
    run_packages
    end_wine build/windows-release

    if [[ "${PELLOMAR_SKIP_ASAN:-0}" != 1 ]]; then
        if stage "configure linux-asan" cmake --preset linux-asan "${py_args[@]}" &&
            stage "build linux-asan" cmake --build --preset linux-asan -j "$jobs"; then
            # speedups' own ASan fuzz run is the linux build's already.
            run_ctest "ctest linux-asan (unit tests)" --preset linux-asan -j "$jobs" -LE e2e --timeout 600 \
                -E '^speedups\.fuzz_asan$'
            fuzz_seconds=${PELLOMAR_FUZZ_SECONDS:-20}
            if ((fuzz_seconds > 0)); then
                checked_stage "fuzz control channel (linux-asan, ${fuzz_seconds}s)" \
                    python3 tests/fuzz_control.py --build-dir build/linux-asan --seconds "$fuzz_seconds"
            fi
        fi
    fi
fi

elapsed=$(($(date +%s) - started))
echo
echo "=== summary after ${elapsed}s"
if ((${#failures[@]})); then
    printf 'failed stage: %s\n' "${failures[@]}"
fi
# Every retried test: "<result>: <stage>: <test>: <cause> (<record>)".
on_retry=0
retries=()
for record in "$retry_root"/*/*; do
    [[ -f $record ]] || continue
    test=$(sed -n '1s/^test: //p' "$record")
    cause=$(sed -n '2s/^cause: //p' "$record")
    result=$(sed -n '3s/^result: //p' "$record")
    [[ $result == "passed on retry" ]] && on_retry=$((on_retry + 1))
    retries+=("$result: $(<"${record%/*}.title"): $test: $cause (${record#"$ROOT"/})")
done
if ((${#retries[@]})); then
    echo "${passed} passed, ${failed} failed, ${on_retry} passed on retry"
    printf '%s\n' "${retries[@]}"
else
    echo "${passed} passed, ${failed} failed"
fi
if ((${#failures[@]} || failed)); then
    exit 1
fi
exit 0
