#!/usr/bin/env bash
# A fleet of three machines on loopback, through the real engine: on each,
# the unattended monitor (scripted readings, menu choice 5 on standard
# input as its unit gives it, saved by SIGUSR1 as its save timer sends it
# and by SIGTERM as systemctl stop does), the textfile unit's own ExecStart,
# and a real node_exporter reading that machine's textfile folder; on m2
# also a user's own monitor, exported by the template unit's command. One
# real Prometheus scrapes all three every second and evaluates the shipped
# rules every second. What must hold:
#   1. Prometheus's sum by (severity) (quorvel_alerts_total) is the sum of
#      the quorvel-report summaries of all the trees, the user's included
#      (no series lost to a clash in node_exporter);
#   2. a fresh save shows up there after one refresh;
#   3. the red counts that the red rule compares are each tree's own, and
#      a fresh install pages nothing; the stale rule fires for the machine
#      whose textfile stopped changing, and for no other.
# Every wait is bounded, and everything started is stopped on every way
# out; FLEET_KEEP=1 keeps the scratch folder. Run by ctest:
#   fleet_test.sh SOURCE_DIR QUORVEL_SCRIPTED QUORVEL_REPORT
set -euo pipefail
source_dir=$1
scripted=$2
report=$3
source "$source_dir/tests/support/fleet.sh"
need "$node_exporter" "$prometheus" curl python3

# --- The machines: each has a root folder standing for its "/".
machines=(m1 m2 m3)

# The unattended service's lines, as its unit gives them: HOME and the
# working folder are the state folder, the menu choice comes on standard
# input, standard output goes nowhere.
unattended_unit=$source_dir/packaging/quorvel.service
state_home=$(unit_value "$unattended_unit" Environment | sed -n 's/^HOME=//p')
menu_choice=$(unit_value "$unattended_unit" StandardInputText)
[ -n "$state_home" ] && [ "$menu_choice" = 5 ] || fail "$unattended_unit: no HOME or menu choice 5"

# The monitors: each machine's unattended one, and on m2 also the user
# ann's own, whose tree the template unit exports beside the unattended
# one. Distinct readings, so that a tree counted twice or not at all
# shows: m1 red CPU and yellow memory, m2 yellow disk, m3 yellow CPU, red
# disk and red network (a packet error), ann red CPU alone (menu choice 1).
sessions=(m1 m2 m3 ann)
declare -A home=(
  [m1]=$scratch/m1$state_home [m2]=$scratch/m2$state_home [m3]=$scratch/m3$state_home
  [ann]=$scratch/m2/home/ann
)
declare -A readings=(
  [m1]=$'cpu 95\nmemory 70\ndisk 10\nnetwork 1 2 3 4 0 0 0 0'
  [m2]=$'cpu 5\nmemory 20\ndisk 65\nnetwork 1 2 3 4 0 0 0 0'
  [m3]=$'cpu 70\nmemory 20\ndisk 93\nnetwork 1 2 3 4 1 0 0 0'
  [ann]=$'cpu 97'
)
declare -A choice=([m1]=$menu_choice [m2]=$menu_choice [m3]=$menu_choice [ann]=1)

declare -A monitor_pid before saved_records
start_monitor() {
  local session=$1 folder=${home[$1]}
  mkdir -p "$folder"
  printf '%s\n' "${readings[$session]}" >"$scratch/$session.script"
  printf '%s\n' "${choice[$session]}" >"$scratch/$session.stdin"
  (cd "$folder" && HOME=$folder QUORVEL_SCRIPT=$scratch/$session.script \
    exec "$scripted" <"$scratch/$session.stdin" >/dev/null 2>>"$scratch/$session.monitor.log") &
  monitor_pid[$session]=$!
  started+=("$!")
}
tree_of() { echo "${home[$1]}/Desktop/Quorvel/logs"; }
# Every monitor here rates something yellow or red in each cycle, which
# writes a record to standard error: the records count the cycles rated.
records() { wc -l <"$scratch/$1.monitor.log" 2>/dev/null || echo 0; }
wait_for_cycle_after() {
  local session=$1 count=$2 deadline=$((SECONDS + 15))
  while [ "$(records "$session")" -le "$count" ]; do
    [ $SECONDS -lt $deadline ] || fail "$session: no cycle rated within 15 s"
    sleep 0.1
  done
}
report_files() { { find "$(tree_of "$1")" -name '*.txt' 2>/dev/null || true; } | sort; }
wait_for_new_files() {
  local session=$1 deadline=$((SECONDS + 15))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(report_files "$session")" != "${before[$session]}" ] && return 0
    sleep 0.1
  done
  fail "$session: no save reached the report tree within 15 s"
}
# systemctl stop: SIGTERM, which saves what was shown; then the end.
stop_monitor() {
  local session=$1 pid=${monitor_pid[$1]} deadline=$((SECONDS + 15))
  before[$session]=$(report_files "$session")
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "$session: the monitor did not end within 15 s of SIGTERM"
    sleep 0.1
  done
  wait "$pid" || true  # it ends by its signal
  [ "$(report_files "$session")" != "${before[$session]}" ] || fail "$session: SIGTERM saved nothing"
}

# The template's command for one user, as systemd hands it to the shell
# ('$$' is '$', '%%' is '%', %i the instance), with the user database answering for
# ann alone: her home is on m2.
template_unit=$source_dir/packaging/quorvel-textfile@.service
template_start=$(unit_value "$template_unit" ExecStart)
mkdir -p "$scratch/bin"
cat >"$scratch/bin/getent" <<EOF
#!/bin/sh
[ "\$1 \$2" = "passwd ann" ] || exit 2
echo "ann:x:1000:1000:Ann:${home[ann]}:/bin/sh"
EOF
chmod +x "$scratch/bin/getent"
refresh_user() {
  local machine=$1 user=$2 script tail
  [[ $template_start == "/bin/sh -c '"* ]] || fail "$template_unit: not a shell command: $template_start"
  script=${template_start#/bin/sh -c \'}
  tail=${script#*\' }
  script=${script%%\'*}
  [ "$tail" = "/usr/bin/quorvel-report %i" ] || fail "$template_unit: the shell's words: $tail"
  script=${script//\$\$/\$}
  script=${script//%%/%}
  local cache textfile_folder
  cache=$(unit_value "$template_unit" CacheDirectory)
  cache=$(below "$machine" "/var/cache/${cache//%i/$user}")
  textfile_folder=$(below "$machine" "$(unit_value "$template_unit" Environment |
    sed -n 's/^QUORVEL_TEXTFILE_FOLDER=//p')")
  mkdir -p "$cache"
  env PATH="$scratch/bin:$PATH" CACHE_DIRECTORY="$cache" QUORVEL_TEXTFILE_FOLDER="$textfile_folder" \
    /bin/sh -c "$script" "$report" "$user" 2>>"$scratch/$machine.refresh.log" ||
    fail "$machine: $user's refresh failed"
}

# --- The summaries: per severity, the entries of all the trees.
expected_sums() {
  local session
  for session in "${sessions[@]}"; do "$report" --root "$(tree_of "$session")"; done | awk '
    NF == 0 { table = 0 }
    $1 == "component" { table = 1; next }
    table { sum[$2] += $3 }
    END { printf "red=%d yellow=%d green=%d\n", sum["red"], sum["yellow"], sum["green"] }'
}

# --- Prometheus's HTTP API, each call bounded.
api() {
  curl -sf --max-time 2 "http://127.0.0.1:$prometheus_port/api/v1/$1" \
    ${2:+--data-urlencode "query=$2"} 2>/dev/null || true
}
# An instant query's series, as `result`, handed to a few lines of
# Python that print the answer; nothing is printed while there is none.
query_with() {
  api query "$1" | python3 -c "
import json, sys
try:
    result = json.load(sys.stdin)['data']['result']
except Exception:
    sys.exit(0)
$2"
}
prometheus_sums() {
  query_with 'sum by (severity) (quorvel_alerts_total)' '
sums = {r["metric"].get("severity"): int(float(r["value"][1])) for r in result}
if set(sums) == {"red", "yellow", "green"}:
    print("red=%d yellow=%d green=%d" % (sums["red"], sums["yellow"], sums["green"]))'
}
# The instances (machines) for which an alert fires, sorted.
firing() {
  query_with "ALERTS{alertname=\"$1\",alertstate=\"firing\"}" '
print(" ".join(sorted({r["metric"]["instance"] for r in result})))'
}
# How many series carry user="<user>", and on which instances.
labelled_series() {
  query_with "quorvel_alerts_total{user=\"$1\"}" '
print(len(result), " ".join(sorted({r["metric"]["instance"] for r in result})))'
}
# Waits up to `seconds` for a command's output to be `want`.
wait_for() {
  local seconds=$1 want=$2 got=
  shift 2
  local deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    got=$("$@")
    [ "$got" = "$want" ] && return 0
    sleep 0.2
  done
  fail "$*: wanted '$want' within $seconds s, got '$got'"
}

# --- Start the fleet.
for machine in "${machines[@]}"; do
  start_node_exporter "$machine"
done
for session in "${sessions[@]}"; do start_monitor "$session"; done
# The instances of the machines named, sorted as firing() sorts them.
instances() { for machine; do instance_of "$machine"; done | LC_ALL=C sort | xargs; }
start_prometheus 1s

# --- 1. The first saves, once each monitor has rated a cycle: the save
# timer's signal for the unattended monitors, which keep watching; ann
# ends her session. Then one refresh of each tree.
for session in "${sessions[@]}"; do wait_for_cycle_after "$session" 0; done
for machine in "${machines[@]}"; do
  before[$machine]=$(report_files "$machine")
  kill -USR1 "${monitor_pid[$machine]}"
done
stop_monitor ann
for machine in "${machines[@]}"; do
  wait_for_new_files "$machine"
  saved_records[$machine]=$(records "$machine")
  kill -0 "${monitor_pid[$machine]}" || fail "$machine: SIGUSR1 ended the monitor"
  refresh "$machine"
done
refresh_user m2 ann
first=$(expected_sums)
echo "after the first saves, the summaries: $first"
wait_for 20 "$first" prometheus_sums
echo "Prometheus agrees"
# ann's figures are hers, beside m2's own: all twelve pairs, none lost to
# a clash in node_exporter.
wait_for 5 "12 $(instances m2)" labelled_series ann

# --- 2. systemctl stop, once each monitor has rated a cycle since its
# save: SIGTERM saves the rest. One refresh later, Prometheus has the new
# counts.
for machine in "${machines[@]}"; do
  wait_for_cycle_after "$machine" "${saved_records[$machine]}"
  stop_monitor "$machine"
  refresh "$machine"
done
second=$(expected_sums)
echo "after the stops, the summaries: $second"
[ "$second" != "$first" ] || fail "the second saves changed no count"
wait_for 10 "$second" prometheus_sums
echo "Prometheus agrees after one refresh"

# --- 3. The rules. The red counts that the red alert compares are every
# tree's own, per machine; but this is a fresh install, with nothing seen
# 5 minutes before to compare with, so nothing pages, although m1 and m3
# have red entries (the alert itself is played in the rules' tests and,
# at the shipped pace, with Alertmanager, in fleet_alertmanager_test.sh).
red_of() {
  "$report" --root "$(tree_of "$1")" | awk '
    NF == 0 { table = 0 }
    $1 == "component" { table = 1; next }
    table && $2 == "red" && $1 != "network" { n += $3 }
    END { print n + 0 }'
}
red_by_machine() {
  local machine
  for machine in "${machines[@]}"; do
    [ "$(red_of "$machine")" = 0 ] || echo "$(instance_of "$machine")=$(red_of "$machine")"
  done
  [ "$(red_of ann)" = 0 ] || echo "$(instance_of m2)/ann=$(red_of ann)"
}
# Per machine (and user), the red counts that the red alert compares.
recorded_red() {
  query_with 'sum by (instance, user) (quorvel:red_entries:seen) > 0' '
def name(m):
    return m["instance"] + ("/" + m["user"] if "user" in m else "")
print(" ".join(sorted("%s=%d" % (name(r["metric"]), int(float(r["value"][1]))) for r in result)))'
}
wait_for 10 "$(red_by_machine | LC_ALL=C sort | xargs)" recorded_red
echo "the red counts recorded are the trees' own"
[ -z "$(firing QuorvelRedAlerts)" ] || fail "a fresh install paged: $(firing QuorvelRedAlerts)"
# m3's timer stops: its textfile keeps its age, which the rule reads from
# node_exporter's mtime figure. Eleven minutes are not waited for: the
# file's time is set back as eleven minutes without a refresh would leave
# it, while the others keep being refreshed. m1's is set back too: its
# tree has not changed since its last refresh, and the refresh must still
# rewrite the file, or a quiet machine would look stale.
touch -d '11 minutes ago' "$(textfile_of m3)" "$(textfile_of m1)"
refresh m1
refresh m2
refresh_user m2 ann
wait_for 10 "$(instances m3)" firing QuorvelTextfileStale
echo "the stale rule fires for m3 alone"
[ "$(api query 'sum(node_textfile_scrape_error)' | python3 -c '
import json, sys
print(json.load(sys.stdin)["data"]["result"][0]["value"][1])')" = 0 ] ||
  fail "node_exporter could not read a textfile"
echo "fleet test passed"
