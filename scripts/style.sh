#!/usr/bin/env bash
# The house style over the whole tree, every finding an error:
# clang-format's layout (.clang-format) on every C and C++ file, an opening
# comment that says what it holds in every product .cpp file (the programs
# and libraries that ship: certprop, devicewatch, log, platform, speedups/src,
# supervisor, tools; their tests apart), and
# clang-tidy's checks (.clang-tidy) on every source file of the two builds,
# in parallel (clang-tidy 22, see .clang-tidy). The Linux build's files are
# checked through its compilation database; the files that only the Windows
# build compiles, and the portable ones with a Windows branch, through the
# Windows build's database, rewritten for clang (the cross build's compiler
# is gcc).
#
#   scripts/style.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
#   scripts/style.sh --changed [FILE...]
#
# Defaults build/linux and build/windows, configured with their presets
# (which export compile_commands.json). PELLOMAR_JOBS sets the parallel jobs.
# --changed (the quick tier of scripts/test.sh) runs clang-tidy only on the
# given files, or on those changed since the branch left main (committed or
# not, new files included); a header counts through the sources of its name
# (card.h: card.cpp, card_posix.cpp, card_win32.cpp). clang-format still
# checks the whole tree.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
changed=()
only_changed=0
if [[ ${1:-} == --changed ]]; then
    only_changed=1
    shift
    changed=("$@")
    if ((${#changed[@]} == 0)); then
        base=$(git merge-base main HEAD 2>/dev/null || git rev-parse HEAD)
        mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } | sort -u)
    fi
    set --
fi
linux_build=${1:-build/linux}
windows_build=${2:-build/windows}
jobs=${PELLOMAR_JOBS:-$(nproc)}
status=0

echo "clang-format: every *.c, *.cpp, *.h"
if ! git ls-files -z --cached --others --exclude-standard '*.c' '*.cpp' '*.h' |
    xargs -0 -n 16 -P "$jobs" clang-format --dry-run --Werror; then
    status=1
fi

echo "opening comments: every product *.cpp"
while IFS= read -r -d '' file; do
    if [[ $(head -c 3 "$file") != "// " ]]; then
        echo "style.sh: $file does not open with a comment saying what it holds (// ... on line 1)"
        status=1
    fi
done < <(git ls-files -z --cached --others --exclude-standard -- \
    'certprop/*.cpp' 'devicewatch/*.cpp' 'log/*.cpp' 'platform/*.cpp' 'speedups/src/*.cpp' 'supervisor/*.cpp' \
    'tools/*.cpp' ':(exclude)*_test.cpp')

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
python3 - "$PWD" "$linux_build" "$windows_build" "$tidy_dir" "$only_changed" "${changed[@]}" >"$work" <<'EOF'
import json, os, shlex, sys

root, linux_build, windows_build, tidy_dir, only_changed = sys.argv[1:6]
# The stems (path without extension and OS suffix) of the changed files.
stems = {os.path.splitext(os.path.realpath(f))[0] for f in sys.argv[6:]}


def wanted(path):
    stem = os.path.splitext(path)[0]
    for suffix in ("_posix", "_win32"):
        stem = stem.removesuffix(suffix)
    return only_changed != "1" or stem in stems or os.path.splitext(path)[0] in stems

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
    if wanted(path):
        print(f"{linux_build}\t{path}")
for path in sorted(windows):
    if wanted(path):
        print(f"{tidy_dir}\t{path}")
EOF
[[ $? -eq 0 ]] || exit 1

echo "clang-tidy: $(wc -l <"$work") files, $jobs at a time"
# Each clang-tidy prints its findings at its end, so the lines of two files
# do not mix.
if [[ -s "$work" ]] && ! tr '\t' '\n' <"$work" |
    xargs -d '\n' -n 2 -P "$jobs" sh -c 'out=$(clang-tidy-22 --quiet -p "$0" "$1" 2>&1) || { printf "%s\n" "$out"; exit 1; }'; then
    status=1
fi

if ((status)); then
    echo "style: findings above (clang-format -i FILE fixes the layout)"
else
    echo "style: clean"
fi
exit $status
