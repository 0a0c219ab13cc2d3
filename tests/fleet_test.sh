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
#   3. the stale rule fires for the machine whose textfile stopped
#      changing, and for no other; the red rule for the machines with new
#      red entries, and for no other.
# Every wait is bounded, and everything started is stopped on every way
# out; FLEET_KEEP=1 keeps the scratch folder. Run by ctest:
#   fleet_test.sh SOURCE_DIR QUORVEL_SCRIPTED QUORVEL_REPORT
set -euo pipefail
source_dir=$1
scripted=$2
report=$3
node_exporter=/usr/bin/prometheus-node-exporter
prometheus=/usr/bin/prometheus
for tool in "$node_exporter" "$prometheus" curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool: not installed"; [ "${QUORVEL_REQUIRE_FLEET:-0}" != 1 ] || exit 1; exit 77; }
done

scratch=$(mktemp -d)
started=()
stop_all() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Bounded: whatever still runs after 5 s is killed.
  for _ in $(seq 50); do
    local alive=0
    for pid in "${started[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${FLEET_KEEP:-}" ] || rm -rf "$scratch"
}
trap stop_all EXIT
fail() {
  echo "FAILED: $*"
  for log in "$scratch"/*.log; do
    [ -s "$log" ] && { echo "--- $log"; grep -v 'level=info' "$log" | tail -n 20; }
  done
  exit 1
}

# The port a started program listens on: it was given port 0, so the
# kernel picked a free one. Found from its sockets' inodes in
# /proc/net/tcp (state 0A is LISTEN), within 10 s.
listening_port() {
  local pid=$1 deadline=$((SECONDS + 10)) inodes hex
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    inodes=" $(find "/proc/$pid/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null |
      sed 's/^socket:\[\(.*\)\]$/\1/' | tr '\n' ' ') "
    hex=$(awk -v inodes="$inodes" '$4 == "0A" && index(inodes, " " $10 " ") {
      split($2, address, ":"); print address[2]; exit }' /proc/net/tcp)
    [ -n "$hex" ] && { echo $((16#$hex)); return 0; }
    sleep 0.1
  done
  return 1
}

# --- The machines: each has a root folder standing for its "/".
machines=(m1 m2 m3)
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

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

declare -A monitor_pid node_port before saved_records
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

# --- The timer's command: the textfile unit's ExecStart, word for word,
# with its Environment= lines, on the machine's root folder: every
# absolute path but the program's is taken below it, in the environment
# and in the command.
textfile_unit=$source_dir/packaging/quorvel-textfile.service
exec_start=$(unit_value "$textfile_unit" ExecStart)
case $exec_start in *[\'\"\\%]*) fail "$textfile_unit: ExecStart has quotes this test does not read" ;; esac
below() { case $2 in /*) echo "$scratch/$1$2" ;; *) echo "$2" ;; esac; }
refresh() {
  local machine=$1 word name value line=$exec_start environment=() args=()
  while IFS= read -r value; do
    name=${value%%=*}
    value=$(below "$machine" "${value#*=}")
    environment+=("$name=$value")
    line=${line//"\${$name}"/$value}
  done < <(sed -n 's/^Environment=//p' "$textfile_unit")
  [[ $line != *'$'* ]] || fail "$textfile_unit: a variable without a value in: $line"
  read -r -a words <<<"$line"
  [ "${words[0]}" = /usr/bin/quorvel-report ] || fail "$textfile_unit: runs ${words[0]}"
  for word in "${words[@]:1}"; do
    case $word in
      "$scratch"/*) args+=("$word") ;;
      /*) args+=("$(below "$machine" "$word")") ;;
      *) args+=("$word") ;;
    esac
  done
  # CacheDirectory= makes the cache folder before the command runs.
  mkdir -p "$(below "$machine" "/var/cache/$(unit_value "$textfile_unit" CacheDirectory)")"
  env "${environment[@]}" "$report" "${args[@]}" 2>>"$scratch/$machine.refresh.log" ||
    fail "$machine: the refresh failed: ${args[*]}"
}
textfile_of() { below "$1" "$(unit_value "$textfile_unit" Environment | sed -n 's/^QUORVEL_TEXTFILE=//p')"; }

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
prometheus_sums() {
  api query 'sum by (severity) (quorvel_alerts_total)' | python3 -c '
import json, sys
try:
    result = json.load(sys.stdin)["data"]["result"]
except Exception:
    sys.exit(0)
sums = {r["metric"].get("severity"): int(float(r["value"][1])) for r in result}
if set(sums) == {"red", "yellow", "green"}:
    print("red=%d yellow=%d green=%d" % (sums["red"], sums["yellow"], sums["green"]))'
}
# The instances (machines) for which an alert fires, sorted.
firing() {
  api query "ALERTS{alertname=\"$1\",alertstate=\"firing\"}" | python3 -c '
import json, sys
try:
    result = json.load(sys.stdin)["data"]["result"]
except Exception:
    sys.exit(0)
print(" ".join(sorted({r["metric"]["instance"] for r in result})))'
}
# How many series carry user="<user>", and on which instances.
labelled_series() {
  api query "quorvel_alerts_total{user=\"$1\"}" | python3 -c '
import json, sys
try:
    result = json.load(sys.stdin)["data"]["result"]
except Exception:
    sys.exit(0)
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
  textfile_folder=$(dirname "$(textfile_of "$machine")")
  mkdir -p "$textfile_folder"
  # Only the textfile collector: the rest costs time and tells nothing here.
  "$node_exporter" --web.listen-address=127.0.0.1:0 --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$textfile_folder" \
    >"$scratch/$machine.node_exporter.log" 2>&1 &
  started+=("$!")
  node_port[$machine]=$(listening_port "$!") || fail "$machine: node_exporter did not listen"
done
for session in "${sessions[@]}"; do start_monitor "$session"; done
instance_of() { echo "127.0.0.1:${node_port[$1]}"; }
# The instances of the machines named, sorted as firing() sorts them.
instances() { for machine; do instance_of "$machine"; done | LC_ALL=C sort | xargs; }
targets=$(for machine in "${machines[@]}"; do printf "'%s', " "$(instance_of "$machine")"; done)
cat >"$scratch/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $source_dir/packaging/quorvel.rules.yml
scrape_configs:
  - job_name: node
    static_configs:
      - targets: [${targets%, }]
EOF
"$prometheus" --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
  --web.listen-address=127.0.0.1:0 >"$scratch/prometheus.log" 2>&1 &
started+=("$!")
prometheus_port=$(listening_port "$!") || fail "Prometheus did not listen"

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

# --- 3. The rules. m1 and m3 saved new red entries; m2 none.
wait_for 10 "$(instances m1 m3)" firing QuorvelRedAlerts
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
