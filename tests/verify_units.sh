#!/bin/sh
# systemd's own checks of the units, without a running systemd: a root
# folder holds this machine's units, the project's, and the programs that
# they start, and `systemd-analyze verify` reads them there. Any word it
# says fails the test (it warns about an unknown key or a bad value and
# still succeeds). `systemd-analyze security` then rates the service's
# exposure offline: 1.0 of 10 now; past 1.5 a hardening line was lost.
# Usage: verify_units.sh <folder of the units> <the built quorvel>
set -eu
units_folder=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "no systemd-analyze: skipped"; exit 77; }
[ -d /usr/lib/systemd/system ] || { echo "no systemd units here: skipped"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/usr/lib/systemd/system"
cp -a /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
units="quorvel.service quorvel-save.service quorvel-save.timer"
paths=
for unit in $units; do
  cp "$units_folder/$unit" "$root/usr/lib/systemd/system/"
  paths="$paths /usr/lib/systemd/system/$unit"
done
cp "$program" "$root/usr/bin/quorvel"
cp "$(command -v systemctl)" "$root/usr/bin/systemctl"
# shellcheck disable=SC2086 # the paths hold no blanks
said=$(systemd-analyze verify --man=no --root="$root" $paths 2>&1) || { echo "$said"; exit 1; }
[ -z "$said" ] || { echo "$said"; exit 1; }
systemd-analyze security --offline=yes --threshold=15 --no-pager --root="$root" \
  /usr/lib/systemd/system/quorvel.service >"$root/security.txt" 2>&1 ||
  { cat "$root/security.txt"; exit 1; }
tail -n 1 "$root/security.txt"
