#!/bin/sh
# Builds one libFuzzer target with clang and runs it for a bounded time:
#
#   scripts/fuzz.sh NAME [seconds, default 60]
#   scripts/fuzz.sh            lists the fuzzers
#
# Every fuzz/NAME.cpp is a fuzzer (fuzz/CMakeLists.txt builds it as
# NAME_fuzz). Every file in fuzz/corpus/NAME/ is run first as a regression
# case; a new crash input is written there (add it to the unit tests of the
# code as a case, too). fuzz/NAME.dict, where it exists, is the dictionary.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
names=$(for source in "$root"/fuzz/*.cpp; do basename "$source" .cpp; done)
if [ $# -eq 0 ]; then
  echo "usage: scripts/fuzz.sh NAME [seconds]; fuzzers:" $names >&2
  exit 2
fi
name=$1
seconds=${2:-60}
build=${PELLOMAR_FUZZ_BUILD_DIR:-$root/build/fuzz}

if [ ! -f "$root/fuzz/$name.cpp" ]; then
  echo "scripts/fuzz.sh: unknown fuzzer '$name' (one of:" $names")" >&2
  exit 2
fi
cases=$root/fuzz/corpus/$name
mkdir -p "$cases"
set --
if [ -f "$root/fuzz/$name.dict" ]; then
  set -- -dict="$root/fuzz/$name.dict"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DPELLOMAR_FUZZ=ON >/dev/null
cmake --build "$build" --target "${name}_fuzz" -j"${PELLOMAR_JOBS:-8}"
fuzz=$build/fuzz/${name}_fuzz

if [ -n "$(ls -A "$cases")" ]; then
  "$fuzz" "$cases"/*
fi

corpus=$build/${name}_corpus
mkdir -p "$corpus"
"$fuzz" -max_total_time="$seconds" -max_len=4096 "$@" -artifact_prefix="$cases/" "$corpus" "$cases"
