"""Times dateutil's rrule.between over the series of bench_recurrence, the benchmark's peer.

    rrule_bench.py SERIES.json

Each series as rrule_peer.py of the recurrence tests takes it, plus "rdates" (minute counts of
moved instances) and "zone" (a POSIX rule or null: each occurrence is then converted to UTC with
dateutil's tzstr). Prints {"total": seconds, "p99": seconds, "occurrences": n}.
"""

import json
import os
import sys
import time

from dateutil import tz

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "outlook_sync", "recurrence"))
from rrule_peer import between  # noqa: E402  (the tests' peer builds the same rule sets)


def occurrences(series, zones):
    found = between(series)
    if series["zone"]:
        zone = zones.setdefault(series["zone"], tz.tzstr(series["zone"]))
        found = [t.replace(tzinfo=zone).astimezone(tz.UTC) for t in found]
    return len(found)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        series = json.load(f)
    zones = {}
    times = []
    count = 0
    begin = time.perf_counter()
    for s in series:
        t0 = time.perf_counter()
        count += occurrences(s, zones)
        times.append(time.perf_counter() - t0)
    total = time.perf_counter() - begin
    times.sort()
    json.dump({"total": total, "p99": times[int(len(times) * 0.99)], "occurrences": count},
              sys.stdout)


if __name__ == "__main__":
    main()
