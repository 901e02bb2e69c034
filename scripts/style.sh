#!/usr/bin/env bash
# The house style over the whole tree, every finding an error:
# clang-format's layout (.clang-format) on every C and C++ file, and
# clang-tidy's checks (.clang-tidy) on every source file of the two builds,
# in parallel (clang-tidy 22, see .clang-tidy). The Linux build's files are
# checked through its compilation database; the files that only the Windows
# build compiles, and the portable ones with a Windows branch, through the
# Windows build's database, rewritten for clang (the cross build's compiler
# is gcc).
#
#   scripts/style.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
#
# Defaults build/linux and build/windows, configured with their presets
# (which export compile_commands.json). PELLOMAR_JOBS sets the parallel jobs.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
linux_build=${1:-build/linux}
windows_build=${2:-build/windows}
jobs=${PELLOMAR_JOBS:-$(nproc)}
status=0

echo "clang-format: every *.c, *.cpp, *.h"
if ! git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
    status=1
fi

for database in "$linux_build/compile_commands.json" "$windows_build/compile_commands.json"; do
    if [[ ! -f "$database" ]]; then
        echo "style.sh: $database is missing: configure the build with its preset first" >&2
        exit 1
    fi
done

# One list of "database<TAB>file" lines: each file once, the Windows database
# for what the Linux one lacks or compiles without its Windows branch.
tidy_dir=$windows_build/clang-tidy
mkdir -p "$tidy_dir"
work=$(mktemp)
trap 'rm -f "$work"' EXIT
python3 - "$PWD" "$linux_build" "$windows_build" "$tidy_dir" >"$work" <<'EOF'
import json, os, shlex, sys

root, linux_build, windows_build, tidy_dir = sys.argv[1:]
# clang in place of the mingw-w64 gcc, with that gcc's C++ library headers.
mingw_cxx = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++"
clang = ["clang++", "--target=x86_64-w64-mingw32",
         "-isystem", mingw_cxx, "-isystem", mingw_cxx + "/x86_64-w64-mingw32"]
gcc_only = {"-fno-keep-inline-dllexport"}


def ours(entry):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    inside = path.startswith(root + os.sep) and not path.startswith(os.path.join(root, "build") + os.sep)
    return path if inside else None


def load(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return json.load(f)


linux = {ours(e) for e in load(linux_build)} - {None}
rewritten, windows = [], set()
for entry in load(windows_build):
    words = shlex.split(entry["command"])
    entry = dict(entry, command=shlex.join(clang + [w for w in words[1:] if w not in gcc_only]))
    rewritten.append(entry)
    path = ours(entry)
    if path and (path not in linux or "_WIN32" in open(path, encoding="utf-8").read()):
        windows.add(path)
with open(os.path.join(tidy_dir, "compile_commands.json"), "w") as f:
    json.dump(rewritten, f, indent=1)

for path in sorted(linux):
    print(f"{linux_build}\t{path}")
for path in sorted(windows):
    print(f"{tidy_dir}\t{path}")
EOF
[[ $? -eq 0 ]] || exit 1

echo "clang-tidy: $(wc -l <"$work") files, $jobs at a time"
# Each clang-tidy prints its findings at its end, so the lines of two files
# do not mix.
if ! tr '\t' '\n' <"$work" |
    xargs -d '\n' -n 2 -P "$jobs" sh -c 'out=$(clang-tidy-22 --quiet -p "$0" "$1" 2>&1) || { printf "%s\n" "$out"; exit 1; }'; then
    status=1
fi

if ((status)); then
    echo "style: findings above (clang-format -i FILE fixes the layout)"
else
    echo "style: clean"
fi
exit $status
