#!/usr/bin/env bash
# quorvel-report --format openmetrics --label NAME=VALUE: every sample
# carries the label first, its value escaped as the exposition format
# wants, so that Prometheus's own parser (promtool check metrics) reads the
# text and gives back the value as given; names that would clash with the
# exposition's own labels, or are not label names, are refused.
# Run by ctest: textfile_labels_test.sh QUORVEL_REPORT PROMTOOL
set -euo pipefail
report=$1
promtool=$2
command -v "$promtool" >/dev/null || { echo "promtool: not installed"; [ "${QUORVEL_REQUIRE_FLEET:-0}" != 1 ] || exit 1; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/logs/cpu/red"
printf '2026-12-15 08:00:00 - cpu usage exceeds 90%%' >"$scratch/logs/cpu/red/cpu_red_2026-12-15_08:30:00.txt"

# Accepted: the arguments, and the label text each sample must begin with.
while IFS='|' read -r arguments expected; do
  eval "set -- $arguments"
  "$report" --root "$scratch/logs" --format openmetrics "$@" >"$scratch/out.prom"
  "$promtool" check metrics <"$scratch/out.prom" || { cat "$scratch/out.prom"; exit 1; }
  samples=$(grep -vc '^#' "$scratch/out.prom")
  labelled=$(grep -v '^#' "$scratch/out.prom" | grep -cF -- "${expected%,}" || true)
  [ "$samples" = "$labelled" ] && [ "$samples" -gt 24 ] ||
    { echo "$arguments: $labelled of $samples samples begin with $expected"; exit 1; }
  grep -qxF "quorvel_alerts_total${expected}component=\"cpu\",severity=\"red\"} 1" "$scratch/out.prom" ||
    { echo "$arguments: no labelled red CPU count"; cat "$scratch/out.prom"; exit 1; }
  grep -qxF "quorvel_report_files${expected%,}} 1" "$scratch/out.prom" ||
    { echo "$arguments: no labelled file count"; cat "$scratch/out.prom"; exit 1; }
done <<'EOF'
--label user=ann|{user="ann",
--label 'user=a "quoted\ name'|{user="a \"quoted\\ name",
--label host=pi4 --label user=ann|{host="pi4",user="ann",
EOF
# Without --label the samples have the exposition's own labels alone.
"$report" --root "$scratch/logs" --format openmetrics | grep -qx 'quorvel_report_files 1'

# Refused, with status 2 and the reason.
while IFS='|' read -r arguments reason; do
  eval "set -- $arguments"
  status=0
  "$report" --root "$scratch/logs" "$@" >/dev/null 2>"$scratch/err" || status=$?
  [ "$status" = 2 ] && grep -qF -- "$reason" "$scratch/err" ||
    { echo "$arguments: status $status, $(cat "$scratch/err")"; exit 1; }
done <<'EOF'
--format openmetrics --label user|not NAME=VALUE
--format openmetrics --label severity=red|not a label name of its own: severity
--format openmetrics --label component=cpu|not a label name of its own: component
--format openmetrics --label __name__=x|not a label name of its own: __name__
--format openmetrics --label 1user=x|not a label name of its own: 1user
--format openmetrics --label user-name=x|not a label name of its own: user-name
--format openmetrics --label le=x|not a label name of its own: le
--format openmetrics --label quantile=x|not a label name of its own: quantile
--format openmetrics --label user=|an empty value: user
--format openmetrics --label "$(printf 'user=a\nb')"|not printable ASCII: user
--format openmetrics --label user=a --label user=b|given twice: user
--label user=ann|--label goes with --format openmetrics only
EOF
echo "labels checked"
