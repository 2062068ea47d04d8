"""Prints the UTC offset in minutes that dateutil.tz.tzstr gives each local wall-clock hour.

    tz_peer.py RULE FIRST_YEAR LAST_YEAR

One line per hour from FIRST_YEAR-01-01 00:00 to LAST_YEAR-12-31 23:00; ambiguous hours take
dateutil's first pass (fold 0).
"""

import datetime
import sys

from dateutil import tz


def main():
    zone = tz.tzstr(sys.argv[1])
    first, last = int(sys.argv[2]), int(sys.argv[3])
    t = datetime.datetime(first, 1, 1)
    end = datetime.datetime(last + 1, 1, 1)
    out = []
    while t < end:
        offset = t.replace(tzinfo=zone).utcoffset()
        out.append(str(int(offset.total_seconds() // 60)))
        t += datetime.timedelta(hours=1)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
