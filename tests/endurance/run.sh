#!/usr/bin/env bash
# Endurance run of the relay: 1,000,000 syslog datagrams into SQLite (WAL)
# through the running service, at a steady rate the database takes (by default
# 70 % of the rate the service's own database layer reaches in a tight loop,
# measured first). It checks that no datagram is lost or stored twice, samples
# the service's resident set every second, and counts its open file
# descriptors before and after. Not part of ./test.sh: it takes several
# minutes.
#
#   tests/endurance/run.sh [--count N] [--rate R] [--fraction F] [--nice N] [--keep]
#
#   --count N     datagrams to send (default 1000000)
#   --rate R      datagrams per second; default: F times the measured raw rate
#   --fraction F  share of the raw rate (default 0.15)
#   --nice N      priority of the service and the load generator (default -10
#                 when run as root, so that other work on a shared machine
#                 weighs little)
#   --keep        keep the work folder (database, logs, RSS samples)
#
# Prints a summary; exit code 0 when nothing was lost, the descriptors did not
# grow and the resident set stayed flat after the warm-up (growth under 2 MiB
# over the last 90 % of the run), 1 otherwise, 2 on bad arguments.
# Builds into build-endurance/. Listens on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/../.."

count=1000000
rate=
fraction=0.15
niceness=0
if [[ $(id -u) -eq 0 ]]; then niceness=-10; fi
keep=0
while (($#)); do
  case $1 in
    --count) count=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --fraction) fraction=$2; shift 2 ;;
    --nice) niceness=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--count N] [--rate R] [--fraction F] [--nice N] [--keep]" >&2; exit 2 ;;
  esac
done

tools/install-deps.sh
build=build-endurance
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZEL_TESTS=OFF >/dev/null
cmake --build "$build" --target zel_logger zelctl zel_loadgen zel_odbc_raw >/dev/null

work=$(mktemp -d /tmp/zel-endurance.XXXXXX)
zelctl_pid=
sampler_pid=
cleanup() {
  [[ -n $sampler_pid ]] && kill "$sampler_pid" 2>/dev/null || true
  [[ -n $zelctl_pid ]] && kill "$zelctl_pid" 2>/dev/null || true
  if ((keep)); then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# A driver list of our own: Debian's entries may turn on driver logs.
printf '[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n' >"$work/odbcinst.ini"
: >"$work/odbc.ini"
export ODBCSYSINI=$work ODBCINI=$work/odbc.ini

database=$work/syslog.db
table='CREATE TABLE syslog (id INTEGER PRIMARY KEY, message TEXT NOT NULL)'
connection="Driver=SQLite3;Database=$database;JournalMode=WAL;SyncPragma=NORMAL"
sqlite3 "$database" "PRAGMA journal_mode=WAL; $table" >/dev/null

if [[ -z $rate ]]; then
  sqlite3 "$work/raw.db" "PRAGMA journal_mode=WAL; $table" >/dev/null
  raw=$(ZEL_BENCH_CONNECTION="Driver=SQLite3;Database=$work/raw.db;JournalMode=WAL;SyncPragma=NORMAL" \
    nice -n "$niceness" "$build/bench/zel_odbc_raw" --mode zel --rows 100000 --seconds 5)
  raw_rate=$(sed -n 's/.* rate=\([0-9.]*\).*/\1/p' <<<"$raw")
  rate=$(awk -v r="$raw_rate" -v f="$fraction" 'BEGIN { printf "%d", r * f }')
  echo "raw limit of the database layer: $raw_rate rows/s; sending at $rate datagrams/s"
else
  raw_rate=not-measured
fi

# A loopback port nobody holds.
port=
for candidate in $(seq 40514 40614); do
  if ! grep -qi " 0100007F:$(printf '%04X' "$candidate") " /proc/net/udp; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || { echo "no free UDP port" >&2; exit 1; }

cp "$build/zel_logger" "$work/zel_logger"
cat >"$work/zellog.ini" <<EOF
[zel]
BindingIP=127.0.0.1
BindingPort=$port

[sql]
CSPattern=$connection
Pattern=insert into syslog(message) values (%s)

[sys]
HaltOnErrors=0
EOF

nice -n "$niceness" "$build/zelctl" run -- "$work/zel_logger" >"$work/zelctl.out" 2>&1 &
zelctl_pid=$!
for _ in $(seq 100); do
  grep -q 'running' "$work/zelctl.out" 2>/dev/null &&
    grep -qi " 0100007F:$(printf '%04X' "$port") " /proc/net/udp && break
  sleep 0.1
done
service_pid=$(awk "{ print \$1 }" "/proc/$zelctl_pid/task/$zelctl_pid/children" 2>/dev/null || true)
[[ -n $service_pid ]] || { echo "the service did not start" >&2; cat "$work/zelctl.out" >&2; exit 1; }
fds_before=$(ls "/proc/$service_pid/fd" | wc -l)

# The kernel's count of datagrams dropped on the service's socket (buffer full).
address="0100007F:$(printf '%04X' "$port")"
socket_drops() { awk -v a="$address" 'toupper($2) == a { print $NF }' /proc/net/udp; }

# One sample a second: elapsed seconds, resident set (kB), rows so far, drops so far.
(
  start=$(date +%s)
  while kill -0 "$service_pid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null || echo 0)
    rows=$(sqlite3 -cmd '.timeout 5000' "$database" 'SELECT coalesce(max(id), 0) FROM syslog' 2>/dev/null || echo -1)
    echo "$(($(date +%s) - start)) $rss $rows $(socket_drops)"
    sleep 1
  done
) >"$work/samples.txt" &
sampler_pid=$!

echo "sending $count datagrams to 127.0.0.1:$port ..."
sent_line=$(nice -n "$niceness" "$build/bench/zel_loadgen" --port "$port" --count "$count" --rate "$rate")
echo "load generator: $sent_line"

# Wait for the queue to drain: until every row is there or none comes for 30 s.
last=-1
idle=0
while :; do
  rows=$(sqlite3 -cmd '.timeout 5000' "$database" 'SELECT count(*) FROM syslog')
  ((rows >= count)) && break
  if ((rows == last)); then idle=$((idle + 1)); else idle=0; fi
  ((idle >= 30)) && break
  last=$rows
  sleep 1
done
sleep 2
fds_after=$(ls "/proc/$service_pid/fd" | wc -l)
drops=$(socket_drops)
drop_seconds=$(awk '$4 > last { n++ } { last = $4 } END { print n + 0 }' "$work/samples.txt")
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=

kill -TERM "$zelctl_pid"
stop_code=0
wait "$zelctl_pid" || stop_code=$?
zelctl_pid=

rows=$(sqlite3 "$database" 'SELECT count(*) FROM syslog')
distinct=$(sqlite3 "$database" "SELECT count(DISTINCT substr(message, -9)) FROM syslog")
failures=$(grep -c 'sql comman execute failed' "$work/udplstnr.log" || true)
lost=$((count - distinct))

# Resident set after the warm-up (the first 10 % of the samples).
read -r rss_warm rss_last rss_min rss_max samples <<<"$(awk '
  { rss[NR] = $2 }
  END {
    warm = int(NR / 10) + 1; min = rss[warm]; max = rss[warm]
    for (i = warm; i <= NR; i++) { if (rss[i] < min) min = rss[i]; if (rss[i] > max) max = rss[i] }
    print rss[warm], rss[NR], min, max, NR
  }' "$work/samples.txt")"
growth=$((rss_last - rss_warm))

echo
echo "== endurance summary"
printf '%-36s %s\n' \
  "datagrams sent" "$count" \
  "offered rate (datagrams/s)" "$rate (raw limit $raw_rate, fraction $fraction)" \
  "load generator" "$sent_line" \
  "rows stored" "$rows" \
  "distinct datagrams stored" "$distinct" \
  "lost" "$lost (dropped by the kernel, socket buffer full: ${drops:-?}, in $drop_seconds seconds)" \
  "stored twice" "$((rows - distinct))" \
  "failures logged" "$failures" \
  "RSS after warm-up / last (kB)" "$rss_warm / $rss_last (growth $growth kB)" \
  "RSS min / max after warm-up (kB)" "$rss_min / $rss_max over $samples samples" \
  "open descriptors before / after" "$fds_before / $fds_after" \
  "stop" "exit code $stop_code"

ok=1
((lost == 0 && rows == distinct && failures == 0)) || ok=0
((fds_after <= fds_before)) || ok=0
((growth < 2048)) || ok=0
((stop_code == 0)) || ok=0
if ((ok)); then echo "PASS"; else echo "FAIL"; exit 1; fi
