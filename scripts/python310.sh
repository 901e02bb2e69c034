# Sourced by the build scripts: sets py_args to the CMake argument that names
# Python 3.10 for speedups. python3.10 on PATH when it runs (a pyenv shim of
# an inactive version does not), else one of pyenv's own 3.10 builds.
python310=
for candidate in "$(command -v python3.10 || true)" "$HOME"/.pyenv/versions/3.10*/bin/python3.10; do
    if [[ -n "$candidate" ]] && "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
        python310=$candidate
        break
    fi
done
py_args=()
[[ -n "$python310" ]] && py_args=("-DPython3_EXECUTABLE=$python310")
