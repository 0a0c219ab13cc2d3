#!/usr/bin/env bash
# From a red reading on a machine's screen to a notification, through the
# real engine at the shipped pace: three machines, each with its
# unattended monitor (scripted readings, menu choice 5), its save timer
# (SIGUSR1 at the period of quorvel-save.timer, then the refresh that
# quorvel-save.service starts after its pause), the textfile timer's
# refresh every minute, and a real node_exporter; one real Prometheus with
# Debian's default intervals (15 s) and the shipped rules; one real
# Alertmanager with the shipped example configuration, whose receiver is a
# webhook here. m1 shows red CPU for 3 minutes, then m2 does; m3 stays
# green. What must hold:
#   1. each red reaches the webhook within 5 minutes of the first red
#      reading shown, as a notification of its own machine alone;
#   2. each one's "resolved" arrives within 10 minutes of the last red
#      reading shown;
#   3. nothing else is sent: no alert for m3, no other alert at all.
# It takes about 20 minutes, mostly waiting, so CI runs it beside the other
# stages rather than in the suite. Every wait is bounded, and everything
# started is stopped on every way out; FLEET_KEEP=1 keeps the scratch
# folder. Prints the times measured.
#   fleet_alertmanager_test.sh SOURCE_DIR QUORVEL_SCRIPTED QUORVEL_REPORT
set -euo pipefail
# Absolute: the monitors start in folders of their own.
source_dir=$(realpath "$1")
scripted=$(realpath "$2")
report=$(realpath "$3")
source "$source_dir/tests/support/fleet.sh"
need "$node_exporter" "$prometheus" "$alertmanager" curl python3

# A unit's time span ("2min30s", "8") in seconds.
span_seconds() {
  local text=$1 total=0 number unit
  while [[ $text =~ ^([0-9]+)(min|s)?(.*)$ ]]; do
    number=${BASH_REMATCH[1]} unit=${BASH_REMATCH[2]} text=${BASH_REMATCH[3]}
    case $unit in min) total=$((total + number * 60)) ;; *) total=$((total + number)) ;; esac
  done
  [ -z "$text" ] || fail "a time span this test does not read: $1"
  echo "$total"
}
save_period=$(span_seconds "$(unit_value "$source_dir/packaging/quorvel-save.timer" OnUnitActiveSec)")
first_save=$(span_seconds "$(unit_value "$source_dir/packaging/quorvel-save.timer" OnActiveSec)")
# The save unit's pause before it starts the refresh.
save_post=$(unit_value "$source_dir/packaging/quorvel-save.service" ExecStartPost)
[[ $save_post =~ sleep\ ([0-9]+)\; ]] || fail "quorvel-save.service: no pause before the refresh"
refresh_pause=${BASH_REMATCH[1]}
echo "save every $save_period s (first after $first_save s), refresh $refresh_pause s after each"

# --- The webhook: every notification, with the time it came, one JSON
# line each.
cat >"$scratch/webhook.py" <<'EOF'
import http.server, json, sys, time
log = open(sys.argv[1], "a")
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        log.write(json.dumps({"at": time.time(), "body": body}) + "\n")
        log.flush()
        self.send_response(200)
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", 0), Hook).serve_forever()
EOF
python3 "$scratch/webhook.py" "$scratch/notifications" >"$scratch/webhook.log" 2>&1 &
started+=("$!")
webhook_port=$(listening_port "$!") || fail "the webhook did not listen"

# --- Alertmanager with the shipped configuration, its receiver pointed
# at the webhook.
example=$source_dir/packaging/quorvel.alertmanager.yml
grep -q 'url: http://127.0.0.1:9095/quorvel$' "$example" || fail "$example: no receiver URL to point"
sed "s|http://127.0.0.1:9095/quorvel|http://127.0.0.1:$webhook_port/quorvel|" "$example" \
  >"$scratch/alertmanager.yml"
"$alertmanager" --config.file="$scratch/alertmanager.yml" --storage.path="$scratch/am-data" \
  --web.listen-address=127.0.0.1:0 --cluster.listen-address= >"$scratch/alertmanager.log" 2>&1 &
started+=("$!")
alertmanager_port=$(listening_port "$!") || fail "Alertmanager did not listen"

# --- The machines: node_exporter reading each one's textfile folder, and
# the unattended monitor, whose HOME and menu choice its unit gives.
machines=(m1 m2 m3)
unattended_unit=$source_dir/packaging/quorvel.service
state_home=$(unit_value "$unattended_unit" Environment | sed -n 's/^HOME=//p')
menu_choice=$(unit_value "$unattended_unit" StandardInputText)
# A cycle reads each component once, about every 2 s: m1 turns red after
# about 5.5 minutes, when Prometheus has 5 minutes of figures to compare
# with, m2 about 1.5 minutes later; each stays red for 90 readings.
declare -A green_before=([m1]=160 [m2]=205 [m3]=0)
red_readings=90
declare -A monitor_pid
for machine in "${machines[@]}"; do
  start_node_exporter "$machine"
done
# Debian's default intervals.
start_prometheus 15s "127.0.0.1:$alertmanager_port"

declare -A next_save refresh_at first_red last_red
for machine in "${machines[@]}"; do
  folder=$scratch/$machine$state_home
  mkdir -p "$folder"
  {
    for _ in $(seq "${green_before[$machine]}"); do echo 'cpu 5'; done
    if [ "${green_before[$machine]}" -gt 0 ]; then
      for _ in $(seq "$red_readings"); do echo 'cpu 95'; done
    fi
    printf 'cpu 5\nmemory 20\ndisk 10\nnetwork 1 2 3 4 0 0 0 0\n'
  } >"$scratch/$machine.script"
  printf '%s\n' "$menu_choice" >"$scratch/$machine.stdin"
  (cd "$folder" && HOME=$folder QUORVEL_SCRIPT=$scratch/$machine.script \
    exec "$scripted" <"$scratch/$machine.stdin" >/dev/null 2>>"$scratch/$machine.monitor.log") &
  monitor_pid[$machine]=$!
  started+=("$!")
  refresh "$machine"
done
start=$EPOCHREALTIME
for machine in "${machines[@]}"; do next_save[$machine]=$first_save; done

# Seconds since the start, to a tenth.
elapsed() { awk -v now="$EPOCHREALTIME" -v start="$start" 'BEGIN { printf "%.1f", now - start }'; }
later() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
# The monitor's record of each red CPU reading.
red_records() { grep -cF 'CPU USAGE ALERT: RED' "$scratch/$1.monitor.log" 2>/dev/null || true; }
# The notifications so far, one line each: seconds since the start, the
# status, the alert names and the instances.
notifications() {
  python3 - "$scratch/notifications" "$start" <<'EOF'
import json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except FileNotFoundError:
    lines = []
for line in lines:
    sent = json.loads(line)
    body = sent["body"]
    names = sorted({a["labels"]["alertname"] for a in body["alerts"]})
    instances = sorted({a["labels"].get("instance", "") for a in body["alerts"]})
    print("%.1f %s %s %s" % (sent["at"] - float(sys.argv[2]), body["status"], ",".join(names), ",".join(instances)))
EOF
}
# The first notification with this status for this machine alone: its time.
sent_for() {
  notifications | awk -v status="$1" -v instance="$(instance_of "$2")" \
    '$2 == status && $3 == "QuorvelRedAlerts" && $4 == instance { print $1; exit }'
}

# --- The timers, played for 30 minutes at most: each machine's save and
# the refresh after it, and the minutely refresh of every machine.
minute=$(date +%M)
deadline=1800
while :; do
  now=$(elapsed)
  later "$now" "$deadline" && fail "not every notification came within $deadline s: $(notifications | xargs)"
  for machine in "${machines[@]}"; do
    kill -0 "${monitor_pid[$machine]}" 2>/dev/null || fail "$machine: the monitor ended"
    if later "$now" "${next_save[$machine]}"; then
      kill -USR1 "${monitor_pid[$machine]}"
      refresh_at[$machine]=$(awk -v a="$now" -v b="$refresh_pause" 'BEGIN { print a + b }')
      next_save[$machine]=$((next_save[$machine] + save_period))
    fi
    if [ -n "${refresh_at[$machine]:-}" ] && later "$now" "${refresh_at[$machine]}"; then
      refresh "$machine"
      refresh_at[$machine]=
    fi
    count=$(red_records "$machine")
    [ "$count" -gt 0 ] && [ -z "${first_red[$machine]:-}" ] && first_red[$machine]=$now
    [ "$count" -ge "$red_readings" ] && [ -z "${last_red[$machine]:-}" ] && last_red[$machine]=$now
  done
  if [ "$(date +%M)" != "$minute" ]; then
    minute=$(date +%M)
    for machine in "${machines[@]}"; do refresh "$machine"; done
  fi
  if [ -n "$(sent_for resolved m1)" ] && [ -n "$(sent_for resolved m2)" ]; then break; fi
  sleep 0.5
done

# --- What came, against the budgets.
notifications | sed 's/^/sent: /'
for machine in m1 m2; do
  fired=$(sent_for firing "$machine")
  resolved=$(sent_for resolved "$machine")
  [ -n "$fired" ] || fail "$machine: no notification of its own"
  to_page=$(awk -v a="$fired" -v b="${first_red[$machine]}" 'BEGIN { printf "%.0f", a - b }')
  to_resolved=$(awk -v a="$resolved" -v b="${last_red[$machine]}" 'BEGIN { printf "%.0f", a - b }')
  echo "$machine: red shown at ${first_red[$machine]} s, paged $to_page s later;" \
    "last red at ${last_red[$machine]} s, resolved $to_resolved s later"
  [ "$to_page" -le 300 ] || fail "$machine: paged $to_page s after the red was shown"
  [ "$to_resolved" -le 600 ] || fail "$machine: resolved $to_resolved s after the red ended"
done
others=$(notifications | awk -v m1="$(instance_of m1)" -v m2="$(instance_of m2)" \
  '!($3 == "QuorvelRedAlerts" && ($4 == m1 || $4 == m2))')
[ -z "$others" ] || fail "notifications nobody should have had: $others"
echo "alertmanager test passed"
