#!/usr/bin/env bash
# The main job: builds what the demo needs (Linux preset: pellomar, the
# virtual smart-card kit and the log reader) and runs scripts/demo.py, which
# starts pellomar as its child on the kit, inserts a card, connects,
# disconnects, pulls the card, ends pellomar and prints the decrypted log.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh

jobs=$(nproc)
((jobs > 8)) && jobs=8

# Python 3.10 for speedups: python3.10 on PATH when it runs (a pyenv shim of
# an inactive version does not), else pyenv's own.
python310=
for candidate in "$(command -v python3.10 || true)" "$HOME/.pyenv/versions/3.10.13/bin/python3.10"; do
    if [[ -n "$candidate" ]] && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
        python310=$candidate
        break
    fi
done
py_args=()
[[ -n "$python310" ]] && py_args=("-DPython3_EXECUTABLE=$python310")

echo "demo: building (linux preset)"
mkdir -p build
cmake --preset linux "${py_args[@]}" >build/demo-configure.log 2>&1 || { cat build/demo-configure.log; exit 1; }
cmake --build --preset linux -j "$jobs" --target pellomar testkit pellomar-logread

python=/usr/bin/python3
[[ -x $python ]] || python=python3
exec "$python" scripts/demo.py --build-dir build/linux
