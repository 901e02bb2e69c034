#!/bin/sh
# Builds the configuration-reader fuzz target with clang and runs it for a
# bounded time (seconds, default 60). Every file in config_fuzz_cases/ is
# run first as a regression case; a new crash input is written there.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${PELLOMAR_FUZZ_BUILD_DIR:-$root/build/supervisor-linux/fuzz}
cases=$root/supervisor/config_fuzz_cases

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DPELLOMAR_FUZZ=ON >/dev/null
cmake --build "$build" --target config_fuzz -j8
fuzz=$build/supervisor/config_fuzz

"$fuzz" "$cases"/*

corpus=$build/config_fuzz_corpus
mkdir -p "$corpus"
"$fuzz" -max_total_time="$seconds" -max_len=4096 -dict="$root/supervisor/config_fuzz.dict" -artifact_prefix="$cases/" "$corpus" "$cases"
