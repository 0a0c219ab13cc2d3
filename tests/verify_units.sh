#!/usr/bin/env bash
# systemd's own checks of the project's units, without a running systemd:
# `systemd-analyze verify` must accept every line of each unit (it only
# warns about an unknown key or a bad value and still succeeds, so any word
# it says fails the test here), and `systemd-analyze security` rates the
# services' hardening offline, where a rating past the threshold means a
# hardening line was lost. Two sets of units, one test each:
#
#   verify_units.sh watch SOURCE_DIR QUORVEL QUORVEL_TIDY TRACE(1 or 0)
#     The unattended watch's units and its daily tidy's, in a root folder
#     that holds this machine's units and the programs that they start.
#     Rated 1.0 of 10 now (the tidy 0.5); the threshold is 1.5. Then, with
#     TRACE 1, every system call of a tidy that joins a day and removes
#     files against the tidy service's filter.
#   verify_units.sh textfile SOURCE_DIR CMAKE QUORVEL_REPORT TRACE(1 or 0)
#     The textfile units, written by the install's own script
#     (cmake/install_units.cmake) for a prefix with an ordinary name and for
#     one with a blank and a '%', a template verified as one of its
#     instances; the service must name the installed quorvel-report as one
#     word. Rated 1.2 and 1.4 of 10 now; the threshold is 2.0. Then, with
#     TRACE 1, every system call of a refresh against their filters.
set -euo pipefail
set_name=$1
source_dir=$2

# The words systemd-analyze says about units; none is wanted.
verify() {
  local said
  said=$(systemd-analyze verify --man=no "$@" 2>&1) || { echo "$said"; return 1; }
  [ -z "$said" ] || { echo "$said"; return 1; }
}

# The hardening rating of one service, which must stay within `threshold`
# (tenths of a point).
rate() {
  local threshold=$1
  shift
  systemd-analyze security --offline=yes --threshold="$threshold" --no-pager "$@" \
    >"$scratch/security.log" 2>&1 || { tail -n 30 "$scratch/security.log"; return 1; }
  tail -n 1 "$scratch/security.log"
}

watch_units() {
  local program=$1 tidy=$2 trace=${3:-1}
  [ -d /usr/lib/systemd/system ] || { echo "no systemd units here: skipped"; exit 77; }
  local root="$scratch/root"
  local units="quorvel.service quorvel-save.service quorvel-save.timer quorvel-tidy.service quorvel-tidy.timer"
  local paths=() unit
  mkdir -p "$root/usr/bin" "$root/usr/lib/systemd/system"
  cp -a /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
  for unit in $units; do
    cp "$source_dir/packaging/$unit" "$root/usr/lib/systemd/system/"
    paths+=("/usr/lib/systemd/system/$unit")
  done
  cp "$program" "$root/usr/bin/quorvel"
  cp "$tidy" "$root/usr/bin/quorvel-tidy"
  cp "$(command -v systemctl)" "$root/usr/bin/systemctl"
  # The save unit's refresh after a save is a shell's line.
  mkdir -p "$root/bin"
  cp "$(readlink -f /bin/sh)" "$root/bin/sh"
  verify --root="$root" "${paths[@]}"
  rate 15 --root="$root" /usr/lib/systemd/system/quorvel.service
  rate 15 --root="$root" /usr/lib/systemd/system/quorvel-tidy.service
  tidy_system_calls "$tidy" "$trace"
}

# What systemd lets quorvel-tidy call: a run that makes the tree's lock,
# joins a past day and removes a day by age.
tidy_system_calls() {
  local tidy=$1 trace=$2 logs="$scratch/tidy/Desktop/Quorvel/logs"
  if [ "$trace" != 1 ]; then
    echo "a sanitized or cross build: the tidy's system calls are not checked"
  elif command -v strace >/dev/null && command -v python3 >/dev/null &&
    strace -qq -o /dev/null true 2>/dev/null; then
    mkdir -p "$logs/cpu/red"
    printf '2026-12-15 08:00:00 - cpu usage exceeds 90%%' >"$logs/cpu/red/cpu_red_2026-12-15_08:30:00.txt"
    printf '2026-12-15 08:40:00 - cpu usage exceeds 90%%' >"$logs/cpu/red/cpu_red_2026-12-15_08:50:00.txt"
    printf '2000-01-01 08:40:00 - cpu usage exceeds 90%%' >"$logs/cpu/red/cpu_red_2000-01-01_08:50:00.txt"
    HOME="$scratch/tidy" strace -f -qq -o "$scratch/tidy.trace" "$tidy" --grace-seconds 0 \
      --keep-days 400 --max-size 400M
    [ -f "$logs/cpu/red/cpu_red_2026-12-15.txt" ] || { echo "the tidy joined nothing"; exit 1; }
    systemd-analyze syscall-filter --no-pager >"$scratch/groups" 2>/dev/null
    python3 "$source_dir/tests/support/syscalls_allowed.py" \
      "$source_dir/packaging/quorvel-tidy.service" "$scratch/groups" "$scratch/tidy.trace"
  else
    echo "no strace that can trace here: the tidy's system calls are not checked"
  fi
}

textfile_units() {
  local cmake=$1 report=$2 trace=${3:-1}
  local units="quorvel-textfile.service;quorvel-textfile.timer;quorvel-textfile@.service;quorvel-textfile@.timer;quorvel-textfile-retire@.service"
  local prefix folder service line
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
    cp "$folder/quorvel-textfile-retire@.service" "$folder/quorvel-textfile-retire@ann.service"
    rm "$folder/quorvel-textfile@.service" "$folder/quorvel-textfile@.timer" \
      "$folder/quorvel-textfile-retire@.service"
    (cd "$folder" && verify ./*.service ./*.timer)
    cache_folders_apart "$folder"
    for service in quorvel-textfile.service quorvel-textfile@ann.service; do
      (cd "$folder" && rate 20 "./$service")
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
  textfile_system_calls "$report" "$trace"
}

# `systemctl clean` of a unit removes the cache folders it names, with all
# below them: the unattended service's and each user's instance's must be
# folders of their own, none the same as another's or below it.
cache_folders_apart() {
  local folder=$1 user template i j
  local -a caches=()
  caches+=("$(sed -n 's/^CacheDirectory=//p' "$folder/quorvel-textfile.service")")
  template=$(sed -n 's/^CacheDirectory=//p' "$folder/quorvel-textfile@ann.service")
  for user in ann bob; do caches+=("${template//%i/$user}"); done
  for i in "${!caches[@]}"; do
    [ -n "${caches[i]}" ] || { echo "a textfile unit without a cache folder"; exit 1; }
    for j in "${!caches[@]}"; do
      [ "$i" != "$j" ] || continue
      if [ "${caches[i]}" = "${caches[j]}" ] || [[ ${caches[j]} == "${caches[i]}"/* ]]; then
        echo "cache folders shared: ${caches[i]} and ${caches[j]}"
        exit 1
      fi
    done
  done
}

# What systemd lets quorvel-report call: every system call of a refresh
# (the first, which reads every file, and the next, which trusts the
# state) must be one that the units' SystemCallFilter= lines allow, or the
# timer would fail every minute where it works here. Not traced (TRACE 0)
# in a sanitized build, whose own calls are not the program's, nor in a
# cross build, whose program runs under an emulator.
textfile_system_calls() {
  local report=$1 trace=$2 run service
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
}

# Without systemd-analyze the test is skipped; but not in CI, where the
# fleet's tests must run (QUORVEL_REQUIRE_FLEET=1) and the textfile units
# are the fleet's.
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze: not installed"
  [ "$set_name" != textfile ] || [ "${QUORVEL_REQUIRE_FLEET:-0}" != 1 ] || exit 1
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
case $set_name in
  watch) watch_units "$3" "$4" "${5:-1}" ;;
  textfile) textfile_units "$3" "$4" "${5:-1}" ;;
  *) echo "verify_units.sh: no set of units named '$set_name'"; exit 2 ;;
esac
