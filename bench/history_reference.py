#!/usr/bin/env python3
"""The yardstick for quorvel-report: what a user would write by hand.

Counts the entries per component and severity folder with a regular
expression, and finds the first and last time in each.

    python3 bench/history_reference.py ROOT
"""
import os
import re
import sys

ENTRY = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) - ")


def main(root):
    for component in ("cpu", "memory", "disk", "network"):
        for severity in ("red", "yellow", "green"):
            folder = os.path.join(root, component, severity)
            if not os.path.isdir(folder):
                continue
            count, first, last = 0, None, None
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name)) as report:
                    times = ENTRY.findall(report.read())
                if not times:
                    continue
                count += len(times)
                first = min(times) if first is None else min(first, min(times))
                last = max(times) if last is None else max(last, max(times))
            if count:
                print(component, severity, count, first, last)


main(sys.argv[1])
