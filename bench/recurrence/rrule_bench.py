"""Times dateutil's rrule.between over the series of bench_recurrence, the benchmark's peer.

    rrule_bench.py SERIES.json

Each series as rrule_peer.py of the recurrence tests takes it, plus "rdates" (minute counts of
moved instances) and "zone" (a POSIX rule or null: each occurrence is then converted to UTC with
dateutil's tzstr). Prints {"total": seconds, "p99": seconds, "occurrences": n}.
"""

import datetime
import json
import sys
import time

from dateutil import rrule, tz

EPOCH = datetime.datetime(1601, 1, 1)
FREQ = {"daily": rrule.DAILY, "weekly": rrule.WEEKLY, "monthly": rrule.MONTHLY,
        "yearly": rrule.YEARLY}
WEEKDAYS = [rrule.SU, rrule.MO, rrule.TU, rrule.WE, rrule.TH, rrule.FR, rrule.SA]


def at(minutes):
    return EPOCH + datetime.timedelta(minutes=minutes)


def occurrences(series, zones):
    start = at(series["start"])
    options = {"dtstart": start, "interval": series["interval"]}
    if series["count"] is not None:
        options["count"] = series["count"]
    freq = series["freq"]
    if freq == "weekly":
        options["byweekday"] = [WEEKDAYS[d] for d in series["weekdays"]]
        options["wkst"] = start.weekday()
    elif freq == "monthly":
        options["bymonthday"] = series["monthday"]
    elif freq == "yearly":
        options["bymonth"] = series["month"]
        options["bymonthday"] = series["monthday"]
    rules = rrule.rruleset()
    rules.rrule(rrule.rrule(FREQ[freq], **options))
    for day in series["exdates"]:
        rules.exdate(at(day))
    for moved in series["rdates"]:
        rules.rdate(at(moved))
    found = rules.between(at(series["after"]), at(series["before"]), inc=True)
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
