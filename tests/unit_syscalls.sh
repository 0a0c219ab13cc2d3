#!/bin/sh
# Every system call that the program makes in an unattended run (start,
# readings, a save requested by SIGUSR1, the save and end on SIGTERM) is
# one that quorvel.service's SystemCallFilter= lines allow: one outside
# them fails with EPERM under systemd, and the run would report errors
# where it worked here. The calls are traced with strace; the filter's
# groups are expanded by systemd-analyze. The same trace shows each new
# report's entries flushed to the disk before the report gets its name.
# Usage: unit_syscalls.sh <folder of the units> <the built quorvel>
set -eu
units_folder=$1
program=$(realpath "$2")
for tool in strace systemd-analyze python3; do
  command -v "$tool" >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
# A container may forbid tracing.
strace -qq -o /dev/null true 2>/dev/null || { echo "strace cannot trace here: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/home" "$scratch/cwd"
printf '5\n' >"$scratch/input"
(cd "$scratch/cwd" && exec env HOME="$scratch/home" strace -f -qq -o "$scratch/trace" \
  "$program" <"$scratch/input" >/dev/null 2>"$scratch/journal") &
tracer=$!
# Bounded waits for the program's own steps: its start-up tree, then a save.
tries=0
until [ -d "$scratch/cwd/Quorvel/logs/network" ] && pid=$(pgrep -P "$tracer"); do
  tries=$((tries + 1)); [ "$tries" -lt 300 ] || { echo "the program did not start"; exit 1; }
  sleep 0.1
done
# Save requests until one has written a report (the first cycle may not
# have rated anything yet), then the stop.
tries=0
until find "$scratch/home" -type f | grep -q .; do
  tries=$((tries + 1))
  [ "$tries" -lt 120 ] || { echo "nothing was saved"; cat "$scratch/journal"; exit 1; }
  kill -USR1 "$pid"
  sleep 0.5
done
kill -TERM "$pid"
wait "$tracer" 2>/dev/null || true
systemd-analyze syscall-filter --no-pager >"$scratch/groups" 2>/dev/null
python3 - "$units_folder/quorvel.service" "$scratch/groups" "$scratch/trace" <<'PY'
import re, sys
unit, groups_file, trace = sys.argv[1:]
groups, current = {}, None
for line in open(groups_file):
    if line.startswith('@'):
        current = line.split()[0]
        groups[current] = []
    elif current and line.strip() and not line.strip().startswith('#'):
        groups[current].append(line.split()[0])
def expand(names):
    out = set()
    for name in names:
        out |= expand(groups[name]) if name.startswith('@') else {name}
    return out
allowed = None
for line in open(unit):
    if line.startswith('SystemCallFilter='):
        value = line.split('=', 1)[1].split()
        if value[0].startswith('~'):
            allowed -= expand([value[0][1:]] + value[1:])
        else:
            allowed = (allowed or set()) | expand(value)
if allowed is None:
    sys.exit(0)
made = set(re.findall(r'^\d+ +([a-z0-9_]+)\(', open(trace).read(), re.M))
# The exec itself is systemd's, before the filter applies.
denied = sorted(made - allowed - {'execve'})
if denied or not made:
    print('system calls outside SystemCallFilter=:', ' '.join(denied) or '(none traced)')
    sys.exit(1)
print(len(made), 'system calls, all allowed')
# A new report's entries reach the disk before its name: each link() of a
# save's temporary follows an fsync() of the descriptor open on it, or a
# power cut could leave the report's name with nothing in it.
text = open(trace).read()
opened = {}
synced = set()
links = 0
for pid, call, args, result in re.findall(r'^(\d+) +([a-z0-9_]+)\((.*)\) += (-?\d+)', text, re.M):
    if call in ('open', 'openat') and '.quorvel-save-' in args and int(result) >= 0:
        opened[pid, result] = re.search(r'"([^"]*\.quorvel-save-[^"]*)"', args).group(1)
        synced.discard(opened[pid, result])
    elif call == 'fsync' and (pid, args) in opened and int(result) == 0:
        synced.add(opened[pid, args])
    elif call == 'link' and '.quorvel-save-' in args:
        links += 1
        temporary = re.match(r'"([^"]*)"', args).group(1)
        if temporary not in synced:
            print('linked before its entries were on the disk:', temporary)
            sys.exit(1)
if links == 0:
    print('no report was made under a temporary name')
    sys.exit(1)
print(links, 'new reports, each on the disk before its name')
PY
