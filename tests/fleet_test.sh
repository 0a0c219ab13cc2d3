#!/usr/bin/env bash
# A fleet of three machines on loopback, through the real engine: on each,
# the unattended monitor's sessions (scripted readings, menu choice 5 on
# standard input, saved by SIGUSR1 and SIGTERM as systemd sends them), the
# textfile unit's own ExecStart, and a real node_exporter reading that
# machine's textfile folder; one real Prometheus scrapes all three every
# second and evaluates the shipped rules every second. What must hold:
#   1. Prometheus's sum by (severity) (quorvel_alerts_total) is the sum of
#      the three machines' quorvel-report summaries;
#   2. a fresh save shows up there after one refresh;
#   3. the stale rule fires for the machine whose textfile stopped
#      changing, and for no other; the red rule for the machines with new
#      red entries, and for no other.
# Every wait is bounded, and everything started is stopped on every way
# out. Run by ctest:
#   fleet_test.sh SOURCE_DIR QUORVEL_SCRIPTED QUORVEL_REPORT
set -euo pipefail
source_dir=$1
scripted=$2
report=$3
node_exporter=/usr/bin/prometheus-node-exporter
prometheus=/usr/bin/prometheus
for tool in "$node_exporter" "$prometheus" curl python3; do
  command -v "$tool" >/dev/null || { echo "$tool: not installed"; exit 77; }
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
  for log in "$scratch"/*.log "$scratch"/m*/*.log; do
    [ -s "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }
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
# Distinct readings, so that a machine counted twice or not at all shows:
# m1 red CPU and yellow memory, m2 all green, m3 yellow CPU and red network
# (a packet error).
declare -A readings=(
  [m1]=$'cpu 95\nmemory 70\ndisk 10\nnetwork 1 2 3 4 0 0 0 0'
  [m2]=$'cpu 5\nmemory 20\ndisk 30\nnetwork 1 2 3 4 0 0 0 0'
  [m3]=$'cpu 70\nmemory 20\ndisk 30\nnetwork 1 2 3 4 1 0 0 0'
)

# The unattended service's lines, as its unit gives them: HOME and the
# working folder are the state folder, the menu choice comes on standard
# input, standard output goes nowhere.
unattended_unit=$source_dir/packaging/quorvel.service
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }
state_home=$(unit_value "$unattended_unit" Environment | sed -n 's/^HOME=//p')
menu_choice=$(unit_value "$unattended_unit" StandardInputText)
[ -n "$state_home" ] && [ "$menu_choice" = 5 ] || fail "$unattended_unit: no HOME or menu choice 5"

declare -A monitor_pid node_port before
start_monitor() {
  local machine=$1 root=$scratch/$1
  mkdir -p "$root$state_home"
  printf '%s\n' "$menu_choice" >"$root/stdin"
  (cd "$root$state_home" && HOME="$root$state_home" QUORVEL_SCRIPT="$root/script" \
    exec "$scripted" <"$root/stdin" >/dev/null 2>>"$root/monitor.log") &
  monitor_pid[$machine]=$!
  started+=("$!")
}
# A report file of this session's save has appeared: its name holds the
# local time of the save, at or after `since`.
report_files() { { find "$scratch/$1$state_home/Desktop/Quorvel/logs" -name '*.txt' 2>/dev/null || true; } | sort; }
wait_for_new_files() {
  local machine=$1 before=$2 deadline=$((SECONDS + 15))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(report_files "$machine")" != "$before" ] && return 0
    sleep 0.1
  done
  fail "$machine: no save reached the report tree within 15 s"
}
stop_monitor() {
  local machine=$1 pid=${monitor_pid[$1]} deadline=$((SECONDS + 15))
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "$machine: the monitor did not end within 15 s of SIGTERM"
    sleep 0.1
  done
  wait "$pid" || true  # it ends by its signal
}

# --- The timer's command: the textfile unit's ExecStart, word for word,
# with its Environment= values, on the machine's root folder: every
# absolute path but the program's is taken below it.
textfile_unit=$source_dir/packaging/quorvel-textfile.service
exec_start=$(unit_value "$textfile_unit" ExecStart)
case $exec_start in *[\'\"\\]*) fail "$textfile_unit: ExecStart has quotes this test does not read" ;; esac
refresh() {
  local root=$scratch/$1 word name value args=()
  local line=$exec_start
  while IFS= read -r value; do
    name=${value%%=*}
    line=${line//"\${$name}"/${value#*=}}
  done < <(sed -n 's/^Environment=//p' "$textfile_unit")
  [[ $line != *'${'* ]] || fail "$textfile_unit: a variable without a value in: $line"
  read -r -a words <<<"$line"
  [ "${words[0]}" = /usr/bin/quorvel-report ] || fail "$textfile_unit: runs ${words[0]}"
  for word in "${words[@]:1}"; do
    case $word in
      /*) mkdir -p "$root$(dirname "$word")"; args+=("$root$word") ;;
      *) args+=("$word") ;;
    esac
  done
  "$report" "${args[@]}" 2>>"$root/refresh.log" || fail "$1: the refresh failed: ${args[*]}"
}
textfile_of() {
  echo "$scratch/$1$(sed -n 's/^Environment=QUORVEL_TEXTFILE=//p' "$textfile_unit")"
}

# --- The summaries: per severity, the entries of the three machines.
expected_sums() {
  local machine
  for machine in "${machines[@]}"; do
    "$report" --root "$scratch/$machine$state_home/Desktop/Quorvel/logs"
  done | awk '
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
  root=$scratch/$machine
  mkdir -p "$root"
  printf '%s\n' "${readings[$machine]}" >"$root/script"
  textfile_folder=$(dirname "$(textfile_of "$machine")")
  mkdir -p "$textfile_folder"
  # Only the textfile collector: the rest costs time and tells nothing here.
  "$node_exporter" --web.listen-address=127.0.0.1:0 --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$textfile_folder" \
    >"$root/node_exporter.log" 2>&1 &
  started+=("$!")
  node_port[$machine]=$(listening_port "$!") || fail "$machine: node_exporter did not listen"
  start_monitor "$machine"
done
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

# --- 1. The first saves, by the save timer's signal, while the monitors
# keep watching; then one refresh on each machine.
sleep 2
for machine in "${machines[@]}"; do
  before[$machine]=$(report_files "$machine")
  kill -USR1 "${monitor_pid[$machine]}"
done
for machine in "${machines[@]}"; do
  wait_for_new_files "$machine" "${before[$machine]}"
  kill -0 "${monitor_pid[$machine]}" || fail "$machine: SIGUSR1 ended the monitor"
  refresh "$machine"
done
first=$(expected_sums)
echo "after the first saves, the summaries: $first"
wait_for 20 "$first" prometheus_sums
echo "Prometheus agrees"

# --- 2. systemctl stop: SIGTERM saves the rest. One refresh later,
# Prometheus has the new counts.
for machine in "${machines[@]}"; do
  before[$machine]=$(report_files "$machine")
  stop_monitor "$machine"
  [ "$(report_files "$machine")" != "${before[$machine]}" ] || fail "$machine: SIGTERM saved nothing"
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
# it, while the others keep being refreshed.
touch -d '11 minutes ago' "$(textfile_of m3)"
refresh m1
refresh m2
wait_for 10 "$(instances m3)" firing QuorvelTextfileStale
echo "the stale rule fires for m3 alone"
[ -z "$(firing QuorvelTextfileScrapeError)" ] || fail "node_exporter could not read a textfile"
echo "fleet test passed"
