"""CRL benchmark: quess.speedups.speedups against its floor and cryptography.

    python3 speedups/bench/run.py [--sizes 1000,100000,1000000] [--quick] [--python PY ...]

Builds the module for each interpreter: the build's default (a Python 3.10,
in build/speedups, configuring it if need be) and Debian's /usr/bin/python3
(3.11, in build/speedups-cp311), or those named with --python (each in
build/speedups-cpXY).  Makes signed DER CRLs with crlgen (16 to 20-octet
serials, every second entry with a reasonCode; cached in bench-data of the
first build folder), and prints, per interpreter and size:

- wall-time medians of CRL(data) and build_revoked_dict();
- the floor (crl_floor, the same OpenSSL calls and Python objects in a plain
  C++ loop inside an embedded interpreter of that version), and the ratios to
  it of the module timed in that same process, alternately with the floor's
  loop;
- the same questions answered with cryptography under the system Python;
- instructions (callgrind) of both steps against the floor, at a smaller size;
- peak RSS of one parse and one dict, against the floor's.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("SPEEDUPS_BUILD_DIR", os.path.join(ROOT, "build", "speedups"))
REPS = {1000: 200, 10000: 30, 100000: 15, 1000000: 4}
CALLGRIND_SIZE = 10000
DEBIAN_PYTHON = "/usr/bin/python3"


def run(args, env=None, capture=True):
    result = subprocess.run(args, env=env, check=True, text=True,
                            stdout=subprocess.PIPE if capture else None)
    return result.stdout


def build_dir(python):
    """The build folder for an interpreter: build/speedups-cpXY."""
    tag = run([python, "-c", "import sys; print('cp%d%d' % sys.version_info[:2])"]).strip()
    return os.path.join(ROOT, "build", "speedups-" + tag)


def build(folder, python):
    """Builds what the benchmark runs in folder, for python (None: the build's default).

    Returns the interpreter the module was built for and its version."""
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        python_args = ["-DPython3_EXECUTABLE=" + python] if python else []
        run(["cmake", "-S", os.path.join(ROOT, "speedups"), "-B", folder] + python_args, capture=False)
    run(["cmake", "--build", folder, "-j8", "--target", "speedups_module", "speedups_crlgen",
         "speedups_bench_floor"], capture=False)
    with open(os.path.join(folder, "CMakeCache.txt")) as cache:
        found = dict(re.findall(r"^(_?Python3_EXECUTABLE):[A-Z]+=(.*)$", cache.read(), re.MULTILINE))
    built_for = found.get("Python3_EXECUTABLE") or found["_Python3_EXECUTABLE"]
    return built_for, run([built_for, "-c", "import platform; print(platform.python_version())"]).strip()


def crl_file(data_dir, crlgen, size):
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, "crl-%d.der" % size)
    if not os.path.exists(path):
        run([crlgen, "--random", str(size), "--seed", "42", "-o", path + ".tmp"])
        os.replace(path + ".tmp", path)
    return path


def json_run(args, env=None):
    return json.loads(run(args, env=env).strip().splitlines()[-1])


def callgrind(args, function, env=None):
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                        "--toggle-collect=" + function] + args, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as stream:
            return int(re.search(r"^(?:summary|totals): (\d+)", stream.read(), re.MULTILINE).group(1))


def bench(folder, python, version, data_dir, sizes, reps_of, cryptography):
    """Prints the figures of the module built in folder for python."""
    print("\n=== CPython %s (%s), %s" % (version, python, os.path.relpath(folder, ROOT)), flush=True)
    env = dict(os.environ, PYTHONPATH=os.path.join(folder, "pkg"), PYTHONDONTWRITEBYTECODE="1")
    crlgen = os.path.join(folder, "crlgen")
    floor = os.path.join(folder, "bench-crl", "crl_floor")
    speedups = os.path.join(HERE, "time_speedups.py")

    print("wall time, medians in ms.  'in floor' = the module timed inside crl_floor, alternately with the")
    print("floor's own loop; ratio = that / floor.  x crypto = cryptography's dict time / build_revoked_dict().")
    print("%9s | %10s %10s %10s %6s | %10s %10s %10s %6s | %10s %10s %8s | %8s"
          % ("entries", "CRL(data)", "in floor", "bare d2i", "ratio", "build_dict", "in floor", "floor",
             "ratio", "cr. load", "cr. dict", "x crypto", "ns/entry"))
    for size in sizes:
        path = crl_file(data_dir, crlgen, size)
        reps = reps_of(size)
        mine = json_run([python, speedups, path, str(reps)], env=env)
        base = json_run([floor, path, str(reps)], env=env)
        theirs = cryptography(path, size, reps)
        print("%9d | %10.3f %10.3f %10.3f %6.3f | %10.3f %10.3f %10.3f %6.3f | %10s %10s %8s | %8.0f" % (
            size, mine["parse"] * 1e3, base["module_parse"] * 1e3, base["parse"] * 1e3,
            base["module_parse"] / base["parse"],
            mine["dict"] * 1e3, base["module_dict"] * 1e3, base["dict"] * 1e3, base["module_dict"] / base["dict"],
            "%.3f" % (theirs["parse"] * 1e3) if theirs else "-",
            "%.3f" % (theirs["dict"] * 1e3) if theirs else "-",
            "%.2f" % (theirs["dict"] / mine["dict"]) if theirs else "-",
            mine["dict"] / size * 1e9), flush=True)

    path = crl_file(data_dir, crlgen, CALLGRIND_SIZE)
    print("\ninstructions (callgrind), %d entries" % CALLGRIND_SIZE)
    pairs = [("CRL(data) vs d2i", "*crl_new*", "*floor_parse*"),
             ("build_revoked_dict vs floor", "*crl_build_revoked_dict*", "*floor_build_dict*")]
    for name, mine_function, floor_function in pairs:
        mine = callgrind([python, speedups, "--once", path], mine_function, env=env)
        base = callgrind([floor, "--once", path], floor_function)
        print("  %-28s %12d %12d  ratio %.4f  (%.0f vs %.0f per entry)"
              % (name, mine, base, mine / base, mine / CALLGRIND_SIZE, base / CALLGRIND_SIZE), flush=True)

    size = max(sizes)
    path = crl_file(data_dir, crlgen, size)
    mine = json_run([python, speedups, "--once", path], env=env)
    base = json_run([floor, "--once", path])
    print("\npeak RSS of one parse and one dict, %d entries: speedups %d KiB, floor %d KiB, ratio %.3f"
          % (size, mine["maxrss_kb"], base["maxrss_kb"], mine["maxrss_kb"] / base["maxrss_kb"]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1000,100000,1000000")
    parser.add_argument("--python", action="append",
                        help="an interpreter to build for and time under (repeatable; default: the build's "
                             "default and /usr/bin/python3)")
    parser.add_argument("--cryptography-python", default="/usr/bin/python3")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = parser.parse_args()
    sizes = [int(size) for size in args.sizes.split(",")]

    def reps_of(size):
        reps = REPS.get(size, 5)
        return max(1, reps // 3) if args.quick else reps

    if args.python:
        wanted = [(build_dir(python), python) for python in args.python]
    else:
        wanted = [(BUILD, None), (build_dir(DEBIAN_PYTHON), DEBIAN_PYTHON)]
    builds, versions = [], set()
    for folder, python in wanted:
        built_for, version = build(folder, python)
        # The default build may already be for the system's version.
        if version not in versions:
            versions.add(version)
            builds.append((folder, built_for, version))

    # cryptography's figures do not depend on the module's interpreter: taken once per size.
    has_cryptography = subprocess.run([args.cryptography_python, "-c", "import cryptography"],
                                      stderr=subprocess.DEVNULL).returncode == 0
    cryptography_figures = {}

    def cryptography(path, size, reps):
        if has_cryptography and size not in cryptography_figures:
            cryptography_figures[size] = json_run([args.cryptography_python, os.path.join(HERE, "time_cryptography.py"),
                                                   path, str(reps)])
        return cryptography_figures.get(size)

    data_dir = os.path.join(builds[0][0], "bench-data")
    for folder, python, version in builds:
        bench(folder, python, version, data_dir, sizes, reps_of, cryptography)
    return 0


if __name__ == "__main__":
    sys.exit(main())
