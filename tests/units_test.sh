#!/usr/bin/env bash
# The textfile units as systemd reads them, written by the install's own
# script (cmake/install_units.cmake) for a prefix with an ordinary
# name and for one with a blank and a '%': `systemd-analyze verify` must
# accept every line of each unit (an unknown key or a bad value is only a
# warning to systemd, and here a failure), and the service must name the
# installed quorvel-report as one word. systemd also rates their hardening.
# Run by ctest: units_test.sh SOURCE_DIR CMAKE QUORVEL_REPORT TRACE (1 or 0)
set -euo pipefail
source_dir=$1
cmake=$2
report=$3
trace=${4:-1}
command -v systemd-analyze >/dev/null || { echo "systemd-analyze: not installed"; [ "${QUORVEL_REQUIRE_FLEET:-0}" != 1 ] || exit 1; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
units="quorvel-textfile.service;quorvel-textfile.timer;quorvel-textfile@.service;quorvel-textfile@.timer"
for prefix in "$scratch/usr" "$scratch/a b%"; do
  mkdir -p "$prefix/bin"
  cp "$report" "$prefix/bin/quorvel-report"
  "$cmake" -DCMAKE_INSTALL_PREFIX="$prefix" -DQUORVEL_BINDIR=bin \
    -DQUORVEL_UNIT_SOURCE="$source_dir/packaging" -DQUORVEL_UNIT_STAGE="$scratch/stage" \
    -DQUORVEL_UNITS="$units" -P "$source_dir/cmake/install_units.cmake" >/dev/null
  folder="$prefix/lib/systemd/system"
  # A template is verified as one of its instances.
  cp "$folder/quorvel-textfile@.service" "$folder/quorvel-textfile@ann.service"
  cp "$folder/quorvel-textfile@.timer" "$folder/quorvel-textfile@ann.timer"
  rm "$folder/quorvel-textfile@.service" "$folder/quorvel-textfile@.timer"
  (cd "$folder" && systemd-analyze verify --man=no ./*.service ./*.timer) >"$scratch/verify.log" 2>&1 ||
    { cat "$scratch/verify.log"; exit 1; }
  if [ -s "$scratch/verify.log" ]; then cat "$scratch/verify.log"; exit 1; fi
  # systemd's rating of the hardening, offline: 1.2 and 1.4 of 10 now; past
  # 2.0 a hardening line was lost.
  for service in quorvel-textfile.service quorvel-textfile@ann.service; do
    (cd "$folder" && systemd-analyze security --offline=yes --threshold=20 --no-pager "./$service") \
      >"$scratch/security.log" 2>&1 || { tail -n 30 "$scratch/security.log"; exit 1; }
  done
  # What systemd runs: the program's path is one word, whatever its name.
  for service in quorvel-textfile.service quorvel-textfile@ann.service; do
    line=$(grep '^ExecStart=' "$folder/$service")
    case $prefix in
      *" "*) grep -qF "\"${prefix//%/%%}/bin/quorvel-report\"" <<<"$line" ||
               { echo "$service: $line"; exit 1; } ;;
      *) grep -qF " $prefix/bin/quorvel-report " <<<"$line" ||
           grep -qF "=$prefix/bin/quorvel-report " <<<"$line" || { echo "$service: $line"; exit 1; } ;;
    esac
  done
  echo "$prefix: units verified"
done

# What systemd lets quorvel-report call: every system call of a refresh
# (the first, which reads every file, and the next, which trusts the
# state) must be one that the units' SystemCallFilter= lines allow, or the
# timer would fail every minute where it works here. Not traced (TRACE 0)
# in a sanitized build, whose own calls are not the program's, nor in a
# cross build, whose program runs under an emulator.
if [ "$trace" != 1 ]; then
  echo "a sanitized or cross build: the system calls are not checked"
elif command -v strace >/dev/null && command -v python3 >/dev/null &&
  strace -qq -o /dev/null true 2>/dev/null; then
  mkdir -p "$scratch/home/Desktop/Quorvel/logs/cpu/red" "$scratch/textfiles"
  printf '2026-12-15 08:00:00 - cpu usage exceeds 90%%' \
    >"$scratch/home/Desktop/Quorvel/logs/cpu/red/cpu_red_2026-12-15_08:30:00.txt"
  for run in first next; do
    HOME="$scratch/home" strace -f -qq -o "$scratch/trace.$run" "$report" --format openmetrics \
      --label user=ann --state "$scratch/state" --output "$scratch/textfiles/quorvel.prom"
  done
  cat "$scratch/trace.first" "$scratch/trace.next" >"$scratch/trace"
  systemd-analyze syscall-filter --no-pager >"$scratch/groups" 2>/dev/null
  for service in quorvel-textfile.service quorvel-textfile@.service; do
    python3 "$source_dir/tests/support/syscalls_allowed.py" "$source_dir/packaging/$service" \
      "$scratch/groups" "$scratch/trace"
  done
else
  echo "no strace that can trace here: the system calls are not checked"
fi
