#!/usr/bin/env bash
# The per-user textfile template takes its instance as a user name only:
# what getent would read as an option or a user number ("--", "0"), or
# what is no user name, is refused before the user database is asked; an
# entry of another name (a database that answers a number) is refused
# too. The unit's ExecStart is run as systemd hands it to the shell
# ('$$' is '$', '%%' is '%'), the user database answering from a stub.
# Run by ctest: template_names_test.sh SOURCE_DIR QUORVEL_REPORT
set -euo pipefail
source_dir=$1
report=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unit=$source_dir/packaging/quorvel-textfile@.service
start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $start == "/bin/sh -c '"* ]] || { echo "$unit: not a shell command: $start"; exit 1; }
script=${start#/bin/sh -c \'}
script=${script%%\'*}
script=${script//\$\$/\$}
script=${script//%%/%}

# The stub database: "ann" by name; any other question is logged and
# answered with root's entry, as a number would be.
mkdir -p "$scratch/bin" "$scratch/cache" "$scratch/textfiles" "$scratch/ann"
cat >"$scratch/bin/getent" <<EOF
#!/bin/sh
[ "\$1 \$2" = "passwd ann" ] && { echo "ann:x:1000:1000:Ann:$scratch/ann:/bin/sh"; exit 0; }
# A user removed: not found, getent's status 2.
[ "\$1 \$2" = "passwd gone" ] && exit 2
# A comment field whose backslashes an echo would turn into a home of root's.
[ "\$1 \$2" = "passwd mal" ] && { printf '%s\n' 'mal:x:1001:1001:Mal,\\072/root\\c,,:$scratch/mal:/bin/sh'; exit 0; }
echo "\$*" >>"$scratch/asked"
echo "root:x:0:0:root:/root:/bin/sh"
EOF
chmod +x "$scratch/bin/getent"
refresh() {
  env PATH="$scratch/bin:$PATH" CACHE_DIRECTORY="$scratch/cache" \
    QUORVEL_TEXTFILE_FOLDER="$scratch/textfiles" /bin/sh -c "$script" "$report" "$1"
}

refresh ann 2>"$scratch/err" || { echo "ann refused: $(cat "$scratch/err")"; exit 1; }
# mal's home is the one his entry names, never one his comment spells.
mkdir -p "$scratch/mal/Desktop/Quorvel/logs/cpu/red"
printf '2026-12-15 08:00:00 - cpu usage exceeds 90%%' \
  >"$scratch/mal/Desktop/Quorvel/logs/cpu/red/cpu_red_2026-12-15_08:30:00.txt"
refresh mal 2>"$scratch/err" || { echo "mal refused: $(cat "$scratch/err")"; exit 1; }
grep -q '^quorvel_report_files{user="mal"} 1$' "$scratch/textfiles/quorvel-user-mal.prom" ||
  { echo "mal: no textfile"; exit 1; }
rm "$scratch/textfiles/quorvel-user-mal.prom"
grep -q '^quorvel_report_files{user="ann"} 0$' "$scratch/textfiles/quorvel-user-ann.prom" ||
  { echo "ann: no textfile"; exit 1; }

while IFS='|' read -r name reason asked; do
  rm -f "$scratch/asked"
  status=0
  refresh "$name" 2>"$scratch/err" || status=$?
  [ "$status" = 1 ] && grep -qF -- "$name: $reason" "$scratch/err" ||
    { echo "'$name': status $status, $(cat "$scratch/err")"; exit 1; }
  if [ "$asked" = never ] && [ -e "$scratch/asked" ]; then
    echo "'$name': the user database was asked: $(cat "$scratch/asked")"
    exit 1
  fi
  [ "$(ls "$scratch/textfiles")" = quorvel-user-ann.prom ] ||
    { echo "'$name': wrote $(ls "$scratch/textfiles")"; exit 1; }
done <<'EOF'
|not a user name|never
0|not a user name|never
1000|not a user name|never
--|not a user name|never
-s|not a user name|never
a/b|not a user name|never
a b|not a user name|never
$(id)|not a user name|never
bob|no such user|asked
EOF

# A removed user's textfile goes with the next refresh, and only that one.
touch "$scratch/textfiles/quorvel-user-gone.prom"
status=0
refresh gone 2>"$scratch/err" || status=$?
[ "$status" = 1 ] && grep -qF "gone: no such user: its textfile removed" "$scratch/err" ||
  { echo "'gone': status $status, $(cat "$scratch/err")"; exit 1; }
[ "$(ls "$scratch/textfiles")" = quorvel-user-ann.prom ] ||
  { echo "'gone': left $(ls "$scratch/textfiles" | xargs)"; exit 1; }

# A user's timer stopped (disabled, the package removed) takes that user's
# textfile with it, and nobody else's: the retire unit, which the timer
# pulls in and which stops with it, removes the file on its stop, its
# command run as systemd hands it over (the folder from its Environment=,
# %i the instance).
timer=$source_dir/packaging/quorvel-textfile@.timer
retire=$source_dir/packaging/quorvel-textfile-retire@.service
grep -qx 'Wants=quorvel-textfile-retire@%i.service' "$timer" || { echo "$timer: retire unit not wanted"; exit 1; }
grep -qx 'PartOf=quorvel-textfile@%i.timer' "$retire" || { echo "$retire: not stopped with the timer"; exit 1; }
[ "$(sed -n 's/^Environment=QUORVEL_TEXTFILE_FOLDER=//p' "$retire")" = \
  "$(sed -n 's/^Environment=QUORVEL_TEXTFILE_FOLDER=//p' "$unit")" ] ||
  { echo "$retire: another textfile folder than $unit's"; exit 1; }
stop=$(sed -n 's/^ExecStop=//p' "$retire")
stop=${stop//'${QUORVEL_TEXTFILE_FOLDER}'/$scratch/textfiles}
touch "$scratch/textfiles/quorvel.prom" "$scratch/textfiles/quorvel-user-bo.prom" "$scratch/textfiles/apt.prom"
read -r -a words <<<"${stop//%i/ann}"
"${words[@]}"
[ "$(ls "$scratch/textfiles" | xargs)" = "apt.prom quorvel-user-bo.prom quorvel.prom" ] ||
  { echo "the retire unit left: $(ls "$scratch/textfiles" | xargs)"; exit 1; }
# Stopped again, with the file already gone: no failure.
"${words[@]}" || { echo "the retire unit failed on a missing file"; exit 1; }
echo "template names checked"
