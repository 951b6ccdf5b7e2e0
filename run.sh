#!/usr/bin/env bash
# Installs what is missing, builds zel_logger, prepares a demo folder with a
# SQLite database and a zellog.ini, and runs the service there in the
# foreground under the stand-in service manager (zelctl). Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")"
top=$PWD

tools/install-deps.sh --demo

# A build folder configured here first leaves the tests and benchmarks out
# (their libraries are not installed for the demo); ./test.sh turns them on.
configure=(cmake -S . -B build -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
if [[ ! -f build/CMakeCache.txt ]]; then
  configure+=(-DZEL_TESTS=OFF -DZEL_BENCH=OFF)
fi
"${configure[@]}" >/dev/null
cmake --build build --target zel_logger zelctl

demo=$top/demo
port=5514
mkdir -p "$demo"
cp build/zel_logger "$demo/zel_logger"

# The package's table and statement pattern: time of receipt, sender,
# facility, severity and message. A demo database of an earlier layout is
# started afresh.
if [[ -f $demo/syslog.db ]] &&
  ! sqlite3 "$demo/syslog.db" 'select host from syslog limit 0' 2>/dev/null; then
  echo "the demo database has an earlier table: starting a new one"
  rm -f "$demo/syslog.db" "$demo/syslog.db-wal" "$demo/syslog.db-shm"
fi
# WAL with synchronous NORMAL: about thirty times faster than the default
# journal for one-row transactions, and still safe against a crash of the
# service (only a power loss can cost the last rows).
sqlite3 "$demo/syslog.db" <package/syslog.sql >/dev/null
pattern=$(grep '^Pattern=' package/zellog.ini)

cat >"$demo/zellog.ini" <<INI
; zel_logger demo configuration (written by run.sh)
[zel]
BindingIP=127.0.0.1
BindingPort=$port

[sql]
CSPattern=Driver=SQLite3;Database=$demo/syslog.db;JournalMode=WAL;SyncPragma=NORMAL
$pattern

[sys]
; keep running when a statement fails; failures are in udplstnr.log
HaltOnErrors=0
INI

cat <<MSG

zel_logger listens on 127.0.0.1 port $port; demo folder: $demo
  send a line:    logger -n 127.0.0.1 -P $port -d 'hello'
  read the rows:  sqlite3 -header $demo/syslog.db 'select * from syslog'
  activity log:   $demo/udplstnr.log
Ctrl-C stops the service.

MSG

exec build/zelctl run -- "$demo/zel_logger"
