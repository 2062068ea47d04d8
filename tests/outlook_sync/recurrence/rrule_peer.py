"""Occurrence days of recurring series by dateutil's rrule.between, the peer of the recurrence tests.

    rrule_peer.py SERIES.json

SERIES.json is a list of series: "freq" (daily, weekly, monthly, yearly), "start" (minute count
since 1601-01-01 of the first day, at midnight), "interval", "count" (or null), "weekdays" (0 Sunday
to 6 Saturday), "monthday", "month", "exdates" (minute counts of days), "after" and "before" (minute
counts, both included). Prints a JSON list with each series' occurrence days as minute counts.
"""

import datetime
import json
import sys

from dateutil import rrule

EPOCH = datetime.datetime(1601, 1, 1)
FREQ = {"daily": rrule.DAILY, "weekly": rrule.WEEKLY, "monthly": rrule.MONTHLY,
        "yearly": rrule.YEARLY}
# Sunday first, as the blob counts them.
WEEKDAYS = [rrule.SU, rrule.MO, rrule.TU, rrule.WE, rrule.TH, rrule.FR, rrule.SA]


def at(minutes):
    return EPOCH + datetime.timedelta(minutes=minutes)


def minutes_of(t):
    return int((t - EPOCH).total_seconds() // 60)


def ruleset(series):
    """The series as a dateutil rule set; "rdates" (minute counts of moved instances) is optional."""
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
    for moved in series.get("rdates", []):
        rules.rdate(at(moved))
    return rules


def between(series):
    return ruleset(series).between(at(series["after"]), at(series["before"]), inc=True)


def occurrences(series):
    return [minutes_of(t) for t in between(series)]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        series = json.load(f)
    json.dump([occurrences(s) for s in series], sys.stdout)


if __name__ == "__main__":
    main()
