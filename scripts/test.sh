#!/usr/bin/env bash
# Every test of the project on a fresh machine: installs the packages, builds
# the Linux and the Windows presets, checks the house style of the tree, runs
# both CTest suites (unit tests, fuzz-corpus replays and end-to-end suites;
# the Windows one under Wine) and the speedups suite for Debian's python3
# too, the release packages (.deb, .zip, Python wheels and sdist,
# scripts/packages.sh), then the unit tests of the sanitizer build and a
# short fuzz run of the control channel.
#
#   PELLOMAR_JOBS=N        parallel build and test jobs (default: cores, at most 8)
#   PELLOMAR_SKIP_ASAN=1   leave out the sanitizer build
#   PELLOMAR_FUZZ_SECONDS  length of the fuzz run (default 20; 0 leaves it out)
#   PELLOMAR_REPEAT=N      run the end-to-end suites N times in a row on each
#                          build (default 1), to hunt a flaky test; every
#                          round counts in the totals
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

started=$(date +%s)
jobs=${PELLOMAR_JOBS:-$(nproc)}
((jobs > 8)) && jobs=8
((jobs < 1)) && jobs=1
repeat=${PELLOMAR_REPEAT:-1}
if ! [[ "$repeat" =~ ^[1-9][0-9]*$ ]]; then
    echo "PELLOMAR_REPEAT must be a whole number of 1 or more, not '$repeat'" >&2
    exit 2
fi

passed=0
failed=0
failures=()

log() { printf '\n=== %s (%ds)\n' "$*" $(($(date +%s) - started)); }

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

# ctest with its results added to the totals.
run_ctest() {
    local name=$1
    shift
    local out
    out=$(mktemp)
    log "$name"
    ctest --output-on-failure "$@" 2>&1 | tee "$out"
    local rc=${PIPESTATUS[0]}
    local line total nfail
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n1)
    if [[ -n "$line" ]]; then
        nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
        passed=$((passed + total - nfail))
        failed=$((failed + nfail))
    fi
    if [[ $rc -ne 0 || -z "$line" ]]; then
        failures+=("$name")
        [[ -z "$line" ]] && failed=$((failed + 1))
    fi
    rm -f "$out"
}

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

# The house style over the whole tree: clang-format and clang-tidy, through
# the compilation databases of both builds (scripts/style.sh).
if stage "style (clang-format, clang-tidy)" env PELLOMAR_JOBS="$jobs" bash scripts/style.sh; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi

# The end-to-end suites, PELLOMAR_REPEAT rounds of them.
run_e2e() {
    local name=$1
    shift
    local round
    for ((round = 1; round <= repeat; ++round)); do
        if ((repeat > 1)); then
            run_ctest "$name (round $round of $repeat)" "$@"
        else
            run_ctest "$name" "$@"
        fi
    done
}

# The end-to-end suites mostly wait on pellomar's 500 ms steps, so more of
# them run at once than there are cores.
e2e_jobs=$((jobs > 4 ? jobs : 4))

if ((linux_ok)); then
    run_ctest "ctest linux: unit tests" --preset linux -LE e2e -j "$jobs" --timeout 600
    run_e2e "ctest linux: end-to-end suites" --preset linux -L e2e -j "$e2e_jobs" --timeout 1200
fi

# The speedups module built for Debian's own Python 3.11 as well, in a build
# folder of its own, and its suite run there (the linux preset builds it for
# 3.10). The fuzz run stays with the 3.10 build.
speedups311=build/speedups-cp311
if stage "configure speedups for Debian's python3" \
    cmake -S speedups -B "$speedups311" -DPython3_EXECUTABLE=/usr/bin/python3 &&
    stage "build speedups for Debian's python3" cmake --build "$speedups311" -j "$jobs"; then
    run_ctest "ctest speedups (Debian's python3)" --test-dir "$speedups311" -j "$jobs" --timeout 600 \
        -E '^speedups\.fuzz_asan$'
fi

if ((windows_ok)); then
    if [[ -f scripts/wine-env.sh ]]; then
        # The shared Wine prefix (WINEPREFIX and friends) of the Windows tests.
        # shellcheck disable=SC1091
        source scripts/wine-env.sh build/windows || failures+=("wine-env")
    fi
    run_ctest "ctest windows (wine): unit tests" --preset windows -LE e2e -j "$jobs" --timeout 600
    run_e2e "ctest windows (wine): end-to-end suites" --preset windows -L e2e -j "$e2e_jobs" --timeout 1200
fi

# The packages a user installs, from the release presets in their own build
# folders, and the Python wheel; checked by scripts/packages.sh.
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

if [[ "${PELLOMAR_SKIP_ASAN:-0}" != 1 ]]; then
    if stage "configure linux-asan" cmake --preset linux-asan "${py_args[@]}" &&
        stage "build linux-asan" cmake --build --preset linux-asan -j "$jobs"; then
        run_ctest "ctest linux-asan (unit tests)" --preset linux-asan -j "$jobs" -LE e2e --timeout 600
        fuzz_seconds=${PELLOMAR_FUZZ_SECONDS:-20}
        if ((fuzz_seconds > 0)); then
            if stage "fuzz control channel (linux-asan, ${fuzz_seconds}s)" \
                python3 tests/fuzz_control.py --build-dir build/linux-asan --seconds "$fuzz_seconds"; then
                passed=$((passed + 1))
            else
                failed=$((failed + 1))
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
echo "${passed} passed, ${failed} failed"
if ((${#failures[@]} || failed)); then
    exit 1
fi
exit 0
