# Sourced by the build scripts: sets python310 to a Python 3.10 (or "") and
# py_args to the CMake argument that names it for speedups. The lookup is
# CMake's own (speedups/cmake/find_python.cmake), so that every script and
# the build find the same interpreter, whatever HOME is. Its status is 1 when
# no Python 3.10 is found.
python310=$(cmake -DVERSION=3.10 -P "$(dirname "${BASH_SOURCE[0]}")/../speedups/cmake/find_python.cmake")
py_args=()
[[ -n "$python310" ]] && py_args=("-DPython3_EXECUTABLE=$python310")
