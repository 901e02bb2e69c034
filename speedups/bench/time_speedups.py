"""Times CRL(data) and build_revoked_dict() of quess.speedups.speedups.

    PYTHON time_speedups.py FILE REPS   medians in seconds, as JSON
    PYTHON time_speedups.py --once FILE one parse and one dict, then peak RSS

PYTHON is the interpreter that the module on PYTHONPATH is built for.
"""

import resource
import sys
import time

from quess.speedups.speedups import CRL


def main():
    if sys.argv[1] == "--once":
        with open(sys.argv[2], "rb") as stream:
            data = stream.read()
        revoked = CRL(data).build_revoked_dict()
        maxrss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        # No further imports here: they would add to the peak being measured.
        print('{"entries": %d, "maxrss_kb": %d}' % (len(revoked), maxrss))
        return
    import json
    import statistics

    with open(sys.argv[1], "rb") as stream:
        data = stream.read()
    reps = int(sys.argv[2])
    clock = time.perf_counter
    parse_times, dict_times = [], []
    for rep in range(reps + 1):  # the first round warms up
        start = clock()
        crl = CRL(data)
        parsed = clock()
        revoked = crl.build_revoked_dict()
        built = clock()
        del revoked, crl
        if rep:
            parse_times.append(parsed - start)
            dict_times.append(built - parsed)
    print(json.dumps({"parse": statistics.median(parse_times), "dict": statistics.median(dict_times)}))


if __name__ == "__main__":
    main()
