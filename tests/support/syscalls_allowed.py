"""Checks a strace log against a unit's SystemCallFilter= lines.

Usage: syscalls_allowed.py UNIT GROUPS TRACE
GROUPS is `systemd-analyze syscall-filter` (every group and its members);
TRACE is `strace -f -qq -o TRACE` output. Every call made must be one that
the filter allows: under systemd another fails (or kills the service), so
the program would fail there where it worked in the tests. Exit status 1,
naming the calls, when one is not allowed or nothing was traced.
"""
import re
import sys


def groups_of(path):
    groups, current = {}, None
    for line in open(path, encoding="utf-8"):
        if line.startswith("@"):
            current = line.split()[0]
            groups[current] = []
        elif current and line.strip() and not line.strip().startswith("#"):
            groups[current].append(line.split()[0])
    return groups


def expand(names, groups):
    calls = set()
    for name in names:
        calls |= expand(groups[name], groups) if name.startswith("@") else {name}
    return calls


def allowed_by(unit, groups):
    allowed = None
    for line in open(unit, encoding="utf-8"):
        if not line.startswith("SystemCallFilter="):
            continue
        words = line.split("=", 1)[1].split()
        if words[0].startswith("~"):
            allowed -= expand([words[0][1:]] + words[1:], groups)
        else:
            allowed = (allowed or set()) | expand(words, groups)
    return allowed


def main():
    unit, groups_file, trace = sys.argv[1:]
    allowed = allowed_by(unit, groups_of(groups_file))
    if allowed is None:
        print(unit + ": no SystemCallFilter=")
        return 1
    made = set(re.findall(r"^\d+ +([a-z0-9_]+)\(", open(trace, encoding="utf-8").read(), re.M))
    # The exec itself is systemd's, before the filter applies.
    denied = sorted(made - allowed - {"execve"})
    if denied or not made:
        print(unit + ": system calls outside SystemCallFilter=:", " ".join(denied) or "(none traced)")
        return 1
    print(unit + ":", len(made), "system calls, all allowed")
    return 0


sys.exit(main())
