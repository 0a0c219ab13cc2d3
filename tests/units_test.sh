#!/usr/bin/env bash
# The textfile units as systemd reads them: `systemd-analyze verify` must
# accept every line of each unit (an unknown key or a bad value is only a
# warning to systemd, and here a failure), with quorvel-report at the path
# the install gives it. Run by ctest: units_test.sh SOURCE_DIR QUORVEL_REPORT
set -euo pipefail
source_dir=$1
report=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze: not installed"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The install writes the installed program's path into the units; so does
# this copy, with the program just built. A template is verified as an
# instance of it.
for unit in quorvel-textfile.service quorvel-textfile.timer \
            quorvel-textfile@.service quorvel-textfile@.timer; do
  name=${unit/@./@ann.}
  sed "s|/usr/bin/quorvel-report|$report|g" "$source_dir/packaging/$unit" >"$scratch/$name"
done
grep -q "$report" "$scratch/quorvel-textfile.service"
grep -q "$report" "$scratch/quorvel-textfile@ann.service"
(cd "$scratch" && systemd-analyze verify --man=no ./*.service ./*.timer) >"$scratch/verify.log" 2>&1 ||
  { cat "$scratch/verify.log"; exit 1; }
if [ -s "$scratch/verify.log" ]; then cat "$scratch/verify.log"; exit 1; fi
echo "units verified:" "$scratch"/*.service "$scratch"/*.timer | sed "s|$scratch/||g"
