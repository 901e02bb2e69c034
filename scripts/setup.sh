#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need:
# the union of the lists in scripts/apt/*.txt (one package a line, '#' starts
# a comment). Returns at once when all of them are installed already.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

export DEBIAN_FRONTEND=noninteractive

mapfile -t wanted < <(cat scripts/apt/*.txt | sed 's/#.*//' | tr -s ' \t\r' '\n' | sed '/^$/d' | sort -u)
if ((${#wanted[@]} == 0)); then
    echo "setup: no packages listed"
    exit 0
fi

missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == installed ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
    echo "setup: all ${#wanted[@]} packages are installed"
    exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
fi

echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
# Another run on the same machine may hold dpkg's lock for a while.
lock_wait=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${lock_wait[@]}" update
"${sudo[@]}" apt-get "${lock_wait[@]}" install -y --no-install-recommends "${missing[@]}"
echo "setup: done"
