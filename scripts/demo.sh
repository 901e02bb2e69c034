#!/usr/bin/env bash
# The main job: builds what the demo needs (Linux preset: pellomar, the
# virtual smart-card kit and the log reader) and runs scripts/demo.py, which
# starts pellomar as its child on the kit, inserts a card with a token, connects
# (its certificates enter the user's store),
# disconnects, pulls the card, ends pellomar and prints the decrypted log.
# An ordinary user runs it once the packages are in (scripts/setup.sh asks
# for sudo only to install missing ones). --real (as root) runs the story on
# the real Linux stack as an ordinary user meets it (scripts/demo_real.py):
# a pcscd started as root in a private namespace, vpcd + the kit's PIV card +
# OpenSC's PKCS#11 module, pellomar and the sample parent run by a user.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Whatever fails says so: the command and its status.
trap 'echo "demo: failed (status $?): $BASH_COMMAND" >&2' ERR

bash scripts/setup.sh

jobs=$(nproc)
((jobs > 8)) && jobs=8

# The demo needs no Python 3.10: without one the build leaves the speedups
# module out (the test command builds it).
. scripts/python310.sh || true  # its last test fails when no Python 3.10 is found
if [[ -n "$python310" ]]; then
    py_args+=(-DPELLOMAR_SPEEDUPS=ON)
else
    echo "demo: no Python 3.10 found: building without the speedups module"
    py_args=(-DPELLOMAR_SPEEDUPS=OFF)
fi

echo "demo: building (linux preset)"
mkdir -p build
cmake --preset linux "${py_args[@]}" >build/demo-configure.log 2>&1 ||
    { cat build/demo-configure.log; echo "demo: failed: cmake --preset linux (log above)" >&2; exit 1; }
cmake --build --preset linux -j "$jobs" --target pellomar testkit pellomar-logread pellomar-certs

python=/usr/bin/python3
[[ -x $python ]] || python=python3
if [[ ${1:-} == --real ]]; then
    exec "$python" scripts/demo_real.py --build-dir build/linux
fi
exec "$python" scripts/demo.py --build-dir build/linux
