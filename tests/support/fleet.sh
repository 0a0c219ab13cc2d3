# What the fleet tests share: the scratch folder, the programs they start
# and stop on every way out, free ports, and the textfile unit's own
# command run on a machine's root folder. Sourced by a test that has set
# source_dir (the project) and report (quorvel-report).
# shellcheck shell=bash

node_exporter=/usr/bin/prometheus-node-exporter
prometheus=/usr/bin/prometheus
alertmanager=/usr/bin/prometheus-alertmanager
# A tool missing skips the test (status 77), or fails it where the fleet's
# tests must run (QUORVEL_REQUIRE_FLEET=1, as in CI).
need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null && continue
    echo "$tool: not installed"
    [ "${QUORVEL_REQUIRE_FLEET:-0}" != 1 ] || exit 1
    exit 77
  done
}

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

unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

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

# node_exporter reading one machine's textfile folder alone (its other
# collectors cost time and tell nothing here), on a port the kernel picks.
declare -A node_port
start_node_exporter() {
  local machine=$1 folder
  folder=$(dirname "$(textfile_of "$machine")")
  mkdir -p "$folder"
  "$node_exporter" --web.listen-address=127.0.0.1:0 --collector.disable-defaults \
    --collector.textfile --collector.textfile.directory="$folder" \
    >"$scratch/$machine.node_exporter.log" 2>&1 &
  started+=("$!")
  node_port[$machine]=$(listening_port "$!") || fail "$machine: node_exporter did not listen"
}
instance_of() { echo "127.0.0.1:${node_port[$1]}"; }

# One Prometheus scraping every machine of `machines` and evaluating the
# shipped rules, both at the interval given, and sending its alerts to
# the Alertmanager address given, if any; its port in prometheus_port.
start_prometheus() {
  local interval=$1 alertmanager=${2:-} targets machine
  targets=$(for machine in "${machines[@]}"; do printf "'%s', " "$(instance_of "$machine")"; done)
  {
    printf 'global:\n  scrape_interval: %s\n  evaluation_interval: %s\n' "$interval" "$interval"
    [ -z "$alertmanager" ] ||
      printf "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['%s']\n" "$alertmanager"
    printf 'rule_files:\n  - %s\n' "$source_dir/packaging/quorvel.rules.yml"
    printf 'scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: [%s]\n' "${targets%, }"
  } >"$scratch/prometheus.yml"
  "$prometheus" --config.file="$scratch/prometheus.yml" --storage.tsdb.path="$scratch/data" \
    --web.listen-address=127.0.0.1:0 >"$scratch/prometheus.log" 2>&1 &
  started+=("$!")
  prometheus_port=$(listening_port "$!") || fail "Prometheus did not listen"
}
