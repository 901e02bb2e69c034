#!/bin/sh
# Builds the libFuzzer target of the log-file line formatter with clang and
# runs it for a bounded time (seconds, default 60). Every file in cases/ is
# run first as a regression case; a new crash input is written there (add
# it to log/log_line_test.cpp as a case, too).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build=${PELLOMAR_FUZZ_BUILD_DIR:-$root/build/log-linux/fuzz}
cases=$root/log/fuzz/cases

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DPELLOMAR_FUZZ=ON >/dev/null
cmake --build "$build" --target log_line_fuzz -j8
fuzz=$build/log/log_line_fuzz

"$fuzz" "$cases"/*

corpus=$build/log_line_fuzz_corpus
mkdir -p "$corpus"
"$fuzz" -max_total_time="$seconds" -max_len=4096 -artifact_prefix="$cases/" "$corpus" "$cases"
