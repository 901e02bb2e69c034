#!/bin/sh
# Builds one libFuzzer target with clang and runs it for a bounded time:
#
#   scripts/fuzz.sh NAME [seconds, default 60]
#   scripts/fuzz.sh            lists the fuzzers
#
# The fuzzers are the pellomar_fuzzer(NAME ...) lines of fuzz/CMakeLists.txt,
# each built from fuzz/NAME.cpp as NAME_fuzz (fuzz/replay_main.cpp is the
# main of the replaying builds, not a fuzzer). Every file in
# fuzz/corpus/NAME/ is run first as a regression case; a new crash input is
# written there (add it to the unit tests of the code as a case, too).
# fuzz/NAME.dict, where it exists, is the dictionary.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
names=$(sed -n 's/^ *pellomar_fuzzer(\([a-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt")
if [ $# -eq 0 ]; then
  echo "usage: scripts/fuzz.sh NAME [seconds]; fuzzers:" $names >&2
  exit 2
fi
name=$1
seconds=${2:-60}
build=${PELLOMAR_FUZZ_BUILD_DIR:-$root/build/fuzz}

# Refused before anything is made: a corpus folder without its fuzzer would
# stop every later configure of the tree.
if ! printf '%s\n' $names | grep -qx -- "$name"; then
  echo "scripts/fuzz.sh: unknown fuzzer '$name' (one of:" $names")" >&2
  exit 2
fi
cases=$root/fuzz/corpus/$name
if [ ! -d "$cases" ]; then
  # A folder made here goes again unless the run left a crash input in it.
  mkdir -p "$cases"
  trap 'rmdir "$cases" 2>/dev/null || true' EXIT
fi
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
