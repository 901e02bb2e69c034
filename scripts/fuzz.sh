#!/bin/sh
# Builds one libFuzzer target with clang and runs it for a bounded time:
#
#   scripts/fuzz.sh config|log_line [seconds, default 60]
#
# config is the configuration reader, log_line the log-file line formatter.
# Every file in the target's case folder is run first as a regression case;
# a new crash input is written there (add it to the target's unit tests as a
# case, too).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh config|log_line [seconds]}
seconds=${2:-60}
build=${PELLOMAR_FUZZ_BUILD_DIR:-$root/build/fuzz}

case $target in
config)
  fuzz=$build/supervisor/config_fuzz
  cases=$root/supervisor/config_fuzz_cases
  set -- -dict="$root/supervisor/config_fuzz.dict"
  ;;
log_line)
  fuzz=$build/log/log_line_fuzz
  cases=$root/log/fuzz/cases
  set --
  ;;
*)
  echo "scripts/fuzz.sh: unknown target '$target' (config or log_line)" >&2
  exit 2
  ;;
esac

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DPELLOMAR_FUZZ=ON >/dev/null
cmake --build "$build" --target "$(basename "$fuzz")" -j8

"$fuzz" "$cases"/*

corpus=$build/${target}_corpus
mkdir -p "$corpus"
"$fuzz" -max_total_time="$seconds" -max_len=4096 "$@" -artifact_prefix="$cases/" "$corpus" "$cases"
