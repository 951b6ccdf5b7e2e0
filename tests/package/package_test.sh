#!/usr/bin/env bash
# The Debian package end to end, on this machine:
#   package_test.sh BUILD_DIR VERSION
# builds zel-logger_VERSION_amd64.deb with CPack, checks its contents, modes
# and control data with dpkg-deb, installs it with dpkg -i, runs the
# installed service under the installed zelctl until a `logger` line is a
# row in the packaged database, rotates the activity log with the packaged
# logrotate rule, reinstalls over an edited zellog.ini, removes and purges
# the package, and checks that nothing of it is left.
#
# It changes the machine (dpkg database, /opt, /var/lib, /etc), so it needs
# root, refuses to touch an installation it did not make, and runs one at a
# time per machine. Exit code 77 (skipped) when not root or without dpkg.
set -Eeuo pipefail

build=$(cd "$1" && pwd)
version=$2
package=zel-logger
deb=$build/${package}_${version}_amd64.deb
dir=/opt/zel_logger
data=/var/lib/zel_logger
db=$data/syslog.db
ini=$dir/zellog.ini
log=$dir/udplstnr.log
unit=/etc/systemd/system/zel_logger.service
wants=/etc/systemd/system/multi-user.target.wants/zel_logger.service
rotate_rule=/etc/logrotate.d/zel-logger
# Left while the package is installed by this test, so that a run killed
# half-way is cleaned up by the next one instead of blocking it.
marker=/var/tmp/zel-logger-package-test.installed

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# set -e ends the script at a failing command: say which.
trap 'echo "FAILED: line $LINENO: exit code $?" >&2' ERR
step() { echo "-- $*"; }

if [[ $(id -u) -ne 0 ]]; then
  skip "the package test installs a Debian package and needs root"
fi
if ! command -v dpkg >/dev/null || ! command -v dpkg-deb >/dev/null; then
  skip "no dpkg on this machine"
fi
for tool in sqlite3 logger ss flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-deps.sh installs it)"
done

# Other checkouts on this machine run the same test.
exec 9>/run/lock/zel-logger-package-test.lock
flock -w 300 9 || fail "another run of the package test held its lock for 5 minutes"

work=$(mktemp -d)
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [[ -e $marker ]]; then
    dpkg_locked --purge "$package" >/dev/null 2>&1 || true
    rm -f "$marker"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg, waiting while apt or another dpkg holds the package database.
dpkg_locked() {
  local output
  for _ in $(seq 120); do
    if output=$(dpkg "$@" 2>&1); then
      printf '%s\n' "$output"
      return 0
    fi
    if ! grep -qi 'lock.*another process' <<<"$output"; then
      printf '%s\n' "$output"
      return 1
    fi
    sleep 1
  done
  printf '%s\n' "$output"
  return 1
}

installed() {
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'
}

# Everything the package, its scripts and the service make.
left_behind() {
  local path
  for path in "$dir" "$data" "$unit" "$wants" "$rotate_rule"; do
    if [[ -e $path || -L $path ]]; then echo "$path"; fi
  done
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
    echo "dpkg: $package $(dpkg-query -W -f='${Status}' "$package")"
  fi
}

if [[ -e $marker ]]; then
  echo "purging the package left by an earlier run of this test"
  dpkg_locked --purge "$package" >/dev/null || true
  rm -f "$marker"
fi
before=$(left_behind)
if [[ -n $before ]]; then
  fail "this machine already has an installation of zel_logger that this test did not make:
$before"
fi

step "building $deb"
rm -f "$deb"
cmake --build "$build" --target package >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cmake --build --target package failed"
}
[[ -f $deb ]] || fail "no $deb after the package target"

step "contents and modes"
# "mode owner path" of every entry, as dpkg-deb lists them.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/contents"
expected_entries=(
  "-rwxr-xr-x root/root ./opt/zel_logger/zel_logger"
  "-rwxr-xr-x root/root ./opt/zel_logger/zelctl"
  "-rw------- root/root ./opt/zel_logger/zellog.ini"
  "-rw-r--r-- root/root ./opt/zel_logger/syslog.sql"
  "-rw-r--r-- root/root ./etc/logrotate.d/zel-logger"
)
for entry in "${expected_entries[@]}"; do
  grep -qxF -- "$entry" "$work/contents" || fail "no entry '$entry' in:
$(cat "$work/contents")"
done
files=$(grep -c '^-' "$work/contents")
[[ $files -eq ${#expected_entries[@]} ]] || fail "unexpected files in the package:
$(cat "$work/contents")"

dpkg-deb -e "$deb" "$work/control"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$package" ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The package names alone, without versions or alternatives.
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{ print $1 }')
for needed in libodbc2 libsystemd0 libstdc++6 libc6 libsqliteodbc sqlite3; do
  grep -qxF "$needed" <<<"$depends_names" || fail "Depends lacks $needed: $depends"
done
diff <(sort "$work/control/conffiles") <(printf '%s\n' "$rotate_rule" "$ini" | sort) ||
  fail "conffiles differ"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "maintainer script $script missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
dpkg-deb -x "$deb" "$work/root"
grep -qF "Database=$db;" "$work/root$ini" || fail "zellog.ini does not name $db"

step "dpkg -i"
touch "$marker"
dpkg_locked -i "$deb" >"$work/install.log" || {
  cat "$work/install.log"
  fail "dpkg -i failed"
}
installed || fail "not installed after dpkg -i"
[[ $(stat -c %a "$ini") == 600 ]] || fail "installed zellog.ini has mode $(stat -c %a "$ini")"
[[ $(sqlite3 "$db" 'pragma journal_mode') == wal ]] || fail "database is not in WAL mode"
columns='id, received, host, facility, severity, message'
sqlite3 "$db" "select $columns from syslog limit 0" ||
  fail "postinst did not create the table syslog($columns)"
grep -qxF "ExecStart=\"$dir/zel_logger\"" "$unit" || fail "unit not written by -install: $unit"
[[ $(readlink "$wants") == "$unit" ]] || fail "unit not enabled: $wants"
if command -v logrotate >/dev/null; then
  logrotate -d "$rotate_rule" >"$work/logrotate-check.log" 2>&1 || {
    cat "$work/logrotate-check.log"
    fail "logrotate rejects $rotate_rule"
  }
fi

# A user expects port 514; it is used when free on loopback, else the
# installed configuration gets another port.
port=514
if [[ -n $(ss -Hlun "sport = :$port") ]]; then
  port=$(for p in $(seq 20514 20614); do
    [[ -z $(ss -Hlun "sport = :$p") ]] && { echo "$p"; break; }
  done)
  echo "port 514 is taken on this machine: the test listens on $port"
  sed -i "s/^BindingPort=514\$/BindingPort=$port/" "$ini"
fi

step "the installed service under the installed zelctl"
"$dir/zelctl" run "$dir/zel_logger" >"$work/zelctl.out" 2>"$work/zelctl.err" 9>&- &
service_pid=$!
# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
wait_for 20 grep -q '^zelctl: running' "$work/zelctl.out" || {
  cat "$work/zelctl.out" "$work/zelctl.err"
  fail "the installed service did not report running"
}
# Running is reported before the database is opened and the port bound: a
# line sent before the binding would be refused.
port_bound() { [[ -n $(ss -Hlun "sport = :$port") ]]; }
wait_for 20 port_bound || fail "the installed service did not bind port $port"
rows_with() { [[ $(sqlite3 "$db" "select count(*) from syslog where instr(message, '$1') > 0") -eq 1 ]]; }
# Three lines, none a part of another.
line="package test $$-$RANDOM: first"
failing_line="package test $$-$RANDOM: while the table is away"
later_line="package test $$-$RANDOM: after the table came back"
logger -n 127.0.0.1 -P "$port" -d -- "$line"
wait_for 10 rows_with "$line" || fail "the logger line is not a row in $db"
# logger's default priority, user.notice: <13>.
stored=$(sqlite3 "$db" "select host, facility, severity from syslog where instr(message, '$line') > 0")
[[ $stored == "127.0.0.1|1|5" ]] || fail "sender, facility and severity stored as '$stored'"

step "rotation of $log by the packaged rule"
grep -q '\] start' "$log" || fail "no start line in $log"
if command -v logrotate >/dev/null; then
  logrotate -f -s "$work/logrotate.state" "$rotate_rule"
  [[ ! -e $log && -f $log.1 ]] || fail "the rule did not rename $log to $log.1"
  # A failure is the next line the service writes: it must start a new file.
  sqlite3 "$db" 'alter table syslog rename to syslog_held'
  logger -n 127.0.0.1 -P "$port" -d -- "$failing_line"
  wait_for 10 grep -q 'sql comman execute failed' "$log" ||
    fail "the failure after the rotation did not reach a new $log"
  sqlite3 "$db" 'alter table syslog_held rename to syslog'
  logger -n 127.0.0.1 -P "$port" -d -- "$later_line"
  wait_for 10 rows_with "$later_line" || fail "nothing stored after the table came back"
  grep -q 'sql comman execute failed' "$log.1" && fail "the failure went into the rotated file"
else
  echo "logrotate is not installed: rotation not checked"
fi

kill -TERM "$service_pid"
code=0
wait "$service_pid" || code=$?
service_pid=
[[ $code -eq 0 ]] || fail "zelctl ended with code $code: $(cat "$work/zelctl.err")"
grep -q '^zelctl: stopped' "$work/zelctl.out" || fail "no stopped report"

step "dpkg -i over an edited zellog.ini and a table of the first layout"
echo "; edited by the package test" >>"$ini"
# syslog(id, received, message), as the first package made it: the columns
# the packaged pattern fills are added, the rows stay.
sqlite3 "$db" 'alter table syslog drop column host; alter table syslog drop column facility;
  alter table syslog drop column severity'
dpkg_locked -i "$deb" >"$work/reinstall.log" 2>&1 || {
  cat "$work/reinstall.log"
  fail "dpkg -i of the installed version failed"
}
if grep -qi 'error\|failed' "$work/reinstall.log"; then
  cat "$work/reinstall.log"
  fail "the reinstall reported an error"
fi
grep -qxF "; edited by the package test" "$ini" || fail "the reinstall replaced the edited zellog.ini"
rows_with "$line" || fail "the reinstall lost the stored rows"
sqlite3 "$db" "select $columns from syslog limit 0" ||
  fail "the reinstall did not add the new columns to the table of the first layout"

step "dpkg -r keeps the configuration and the data"
dpkg_locked -r "$package" >"$work/remove.log" || {
  cat "$work/remove.log"
  fail "dpkg -r failed"
}
[[ ! -e $dir/zel_logger && ! -e $dir/zelctl ]] || fail "executables left after dpkg -r"
[[ ! -e $unit && ! -L $wants ]] || fail "the unit is still registered after dpkg -r"
[[ -f $ini && -f $db ]] || fail "dpkg -r removed the configuration or the database"

step "dpkg --purge"
dpkg_locked --purge "$package" >"$work/purge.log" || {
  cat "$work/purge.log"
  fail "dpkg --purge failed"
}
rm -f "$marker"
after=$(left_behind)
[[ -z $after ]] || fail "left behind after dpkg --purge:
$after"
echo "package test passed: $(basename "$deb") built, installed, a line stored on port $port, removed"
