#!/usr/bin/env bash
# The service under real systemd:
#   systemd_test.sh BUILD_DIR [TEST_DATABASES]
# boots systemd in a throw-away container (systemd-nspawn on a Debian tree
# made by debootstrap), with the built zel_logger registered by its own
# -install, and checks through systemctl and journalctl what an
# administrator sees: enabled and running after boot, the sandbox of its
# unit (systemd-analyze security rates its exposure at most 3.5), the
# Status: text with its live counts, a `logger` line stored, pause and
# continue, stop, registration while systemd runs (the folders its
# zellog.ini names made writable), storing into PostgreSQL and MariaDB
# (servers that TEST_DATABASES, default BUILD_DIR/tests/systemd/test_databases,
# starts in the container's network) and not into an SQLite database in a
# folder the unit does not name, a failing start and a failure stop
# shown as failed (and restarted by Restart=on-failure), and the event-log
# entry in the journal. Then the Debian package made from the same build: dpkg -i
# enables and starts its unit (from /lib/systemd/system, with
# Restart=on-failure, as sandboxed), a removal that fails after the stop (abort-remove) and
# an upgrade that fails (abort-upgrade) leave it running, dpkg --purge stops
# and removes it.
#
# The Debian tree is made once per machine from the mirror and release that
# apt is configured with, and kept in /var/cache/zel_logger-tests; each run
# boots an overlay of it that is thrown away at the end.
#
# Exit code 77 (skipped, with the reason) when not root, without
# systemd-nspawn or debootstrap, when the tree cannot be made, or when this
# machine does not run containers.
set -Eeuo pipefail

build=$(cd "$1" && pwd)
service_binary=$build/zel_logger
test_databases=${2:-$build/tests/systemd/test_databases}
cache_root=/var/cache/zel_logger-tests
# What the service needs at run time besides a booting systemd, with the
# ODBC drivers of the three databases; logger and the rest of the base come
# with the minimal variant.
tree_packages=systemd,systemd-sysv,dbus,libodbc2,libsqliteodbc,sqlite3,libsqlite3-0,libabsl20220623,tzdata,odbc-postgresql,odbc-mariadb
# The most the unit's exposure may be rated by systemd-analyze security
# (0 is the best, 10 the worst).
max_exposure=3.5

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
step() { echo "-- $* (at $SECONDS s)"; }

[[ $(id -u) -eq 0 ]] || skip "booting a systemd container needs root"
for tool in systemd-nspawn debootstrap nsenter flock; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/install-deps.sh installs it)"
done
[[ -x $service_binary ]] || fail "no $service_binary"
[[ -x $test_databases ]] || fail "no $test_databases"

# The release and mirror apt uses on this machine.
. /etc/os-release
suite=${VERSION_CODENAME:-}
[[ -n $suite ]] || skip "/etc/os-release names no release to bootstrap"
mirror=$(apt-get indextargets --format '$(SITE) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
  awk -v suite="$suite" '$2 == suite && $3 == "main" { print $1; exit }')
[[ -n $mirror ]] || skip "apt has no mirror for $suite main configured"

# ---- the cached tree -------------------------------------------------------
mkdir -p "$cache_root"
tree_id=$(printf '%s\n' "$suite" "$mirror" "$tree_packages" | sha256sum | cut -c1-12)
tree=$cache_root/systemd-$suite-$tree_id
exec 8>"$cache_root/lock"
# Exclusive while the tree is made or old ones are removed, shared while a
# run boots on it.
flock -w 300 8 || fail "the cache lock was held for 5 minutes"

# ---- a cgroup per run ------------------------------------------------------
# systemd-nspawn started where systemd is not the init puts the container in
# "payload" below its own cgroup, so two containers started from the same
# cgroup would share it (and one's systemctl kill would meet the other's
# processes). Each run therefore starts its containers from a cgroup of its
# own, named after its folder, in the hierarchies the container's systemd
# uses; there a container that a killed run left behind is found and ended.
cgroup_parents=()
if [[ ! -d /run/systemd/system ]]; then
  if [[ $(stat -f -c %T /sys/fs/cgroup) == cgroup2fs ]]; then
    unified=/sys/fs/cgroup
  elif [[ $(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]]; then
    unified=/sys/fs/cgroup/unified
  else
    unified=
  fi
  while IFS=: read -r _ hierarchy path; do
    if [[ -z $hierarchy && -n $unified ]]; then
      cgroup_parents+=("$unified${path%/}")
    elif [[ $hierarchy == name=systemd && -d /sys/fs/cgroup/systemd ]]; then
      cgroup_parents+=("/sys/fs/cgroup/systemd${path%/}")
    fi
  done </proc/self/cgroup
fi

# remove_cgroup NAME: ends what still runs in it, then removes it everywhere.
remove_cgroup() {
  local parent dir
  for parent in "${cgroup_parents[@]}"; do
    dir=$parent/$1
    [[ -d $dir ]] || continue
    if [[ -e $dir/cgroup.kill ]]; then
      echo 1 >"$dir/cgroup.kill"
      for _ in $(seq 100); do
        grep -q '^populated 0' "$dir/cgroup.events" && break
        sleep 0.1
      done
    fi
    find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
}

# Every run holds the cache lock while it lives, so what another run left
# now is stale: a run killed from outside can leave its container running
# and its overlay mounted.
for stale in /var/tmp/zel-systemd-test.*; do
  [[ -d $stale ]] || continue
  remove_cgroup "${stale##*/}"
  if mountpoint -q "$stale/root"; then
    umount "$stale/root" || umount -l "$stale/root"
  fi
  rm -rf "$stale"
done
# A run stamps the tree it boots; a tree of another package list (another
# version of this test) that no run has used for a day goes when a new one
# is made, so that versions run side by side do not remake their trees in turn.
stamp() { echo "$cache_root/${1##*/}.used"; }
if [[ ! -e $tree/.complete ]]; then
  step "making the Debian $suite tree in $tree (once per machine)"
  for old in "$cache_root"/systemd-*; do
    [[ -d $old ]] || continue
    last_use=$(stamp "$old")
    [[ -e $last_use ]] || last_use=$old/.complete
    if [[ $old == *.new || -z $(find "$last_use" -mmin -1440 2>/dev/null) ]]; then
      rm -rf "$old" "$(stamp "$old")"
    fi
  done
  started=$SECONDS
  if ! timeout 600 debootstrap --variant=minbase --include="$tree_packages" "$suite" "$tree.new" "$mirror" \
    >"$cache_root/debootstrap.log" 2>&1; then
    tail -5 "$cache_root/debootstrap.log"
    rm -rf "$tree.new"
    skip "debootstrap of $suite from $mirror failed (log: $cache_root/debootstrap.log)"
  fi
  touch "$tree.new/.complete"
  mv "$tree.new" "$tree"
  echo "made in $((SECONDS - started)) s"
else
  echo "using the cached tree $tree"
fi
flock -s 8
touch "$(stamp "$tree")"

# ---- the throw-away container ----------------------------------------------
work=$(mktemp -d /var/tmp/zel-systemd-test.XXXXXX)
root=$work/root
nspawn_pid=
databases_pid=
cgroup_name=${work##*/}
cleanup() {
  if [[ -n $databases_pid ]]; then
    # At the end of its input it stops the servers and removes their folders.
    local input=${databases[1]:-}
    [[ -n $input ]] && exec {input}>&-
    for _ in $(seq 300); do
      kill -0 "$databases_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$databases_pid" 2>/dev/null || true
  fi
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # systemd-nspawn turns SIGTERM into a shutdown of the container.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 300); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  remove_cgroup "$cgroup_name"
  if mountpoint -q "$root"; then
    umount "$root" || umount -l "$root"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$root" "$work/upper" "$work/overlay-work"
mount -t overlay overlay \
  -o "lowerdir=$tree,upperdir=$work/upper,workdir=$work/overlay-work" "$root" ||
  skip "this machine cannot mount an overlay file system"

for parent in "${cgroup_parents[@]}"; do
  mkdir "$parent/$cgroup_name"
done
nspawn_command=(systemd-nspawn --quiet --register=no --keep-unit --private-network
  --machine="zel-test-${work##*.}" -D "$root")
# Moves the calling subshell into the run's cgroup.
enter_cgroup() {
  for parent in "${cgroup_parents[@]}"; do
    echo "$BASHPID" >"$parent/$cgroup_name/cgroup.procs"
  done
}
# nspawn ARGS...: a command in the container, which is not booted.
nspawn() { (enter_cgroup && exec "${nspawn_command[@]}" --console=pipe "$@"); }

# The service's folder, its configuration and database, as an administrator
# sets them up; then -install while no systemd runs in the container.
install -d -m 0755 "$root/opt/zel_logger"
install -m 0755 "$service_binary" "$root/opt/zel_logger/zel_logger"
db=/var/lib/zel_logger/syslog.db
write_ini() { # write_ini CSPATTERN [SPOOL-LINE METRICS-LINE]
  cat >"$root/opt/zel_logger/zellog.ini" <<INI
[zel]
BindingIP=127.0.0.1
BindingPort=514
[sql]
CSPattern=$1
Pattern=insert into syslog(message) values (%s)
${2:-}
[sys]
HaltOnErrors=0
${3:-}
INI
  chmod 0600 "$root/opt/zel_logger/zellog.ini"
}
write_ini "Driver=SQLite3;Database=$db;JournalMode=WAL;SyncPragma=NORMAL"

step "-install in the container before it boots"
if ! nspawn /bin/sh -c "
    set -e
    mkdir -p ${db%/*}
    sqlite3 $db 'create table syslog (id integer primary key, message text)'
    /opt/zel_logger/zel_logger -install" >"$work/install.out" 2>&1; then
  if nspawn /bin/true >"$work/probe.out" 2>&1; then
    cat "$work/install.out"
    fail "-install in the container failed"
  fi
  skip "this machine does not run systemd-nspawn containers: $(tail -3 "$work/probe.out")"
fi
grep -qxF "Information: Service installed successfully" "$work/install.out" ||
  fail "-install said: $(cat "$work/install.out")"

step "booting systemd"
# Without the lock's descriptor: a container that outlives this run must
# not keep the next run from cleaning up.
(enter_cgroup && exec "${nspawn_command[@]}" --boot --console=read-only) \
  </dev/null >"$work/boot.log" 2>&1 8>&- &
nspawn_pid=$!
# The container's init: the child of systemd-nspawn once it runs systemd.
leader=
for _ in $(seq 300); do
  leader=$(ps -o pid=,comm= --ppid "$nspawn_pid" | awk '$2 == "systemd" { print $1; exit }' || true)
  [[ -n $leader ]] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $leader ]]; then
  skip "systemd-nspawn does not boot a container on this machine: $(tail -3 "$work/boot.log")"
fi
ct() { nsenter --target "$leader" --all -- "$@"; }
started=$SECONDS
state=
while ((SECONDS - started < 90)); do
  # Refused until systemd listens on its socket; then waits for the boot.
  state=$(ct systemctl is-system-running --wait 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.2
done
if [[ $state != running && $state != degraded ]]; then
  tail -20 "$work/boot.log"
  skip "systemd in the container did not finish booting (state '$state')"
fi
echo "booted $(ct systemctl --version | head -1) in $((SECONDS - started)) s ($state)"
if [[ $state == degraded ]]; then
  ct systemctl --failed --no-legend
fi

# The database servers start in the container's network (its loopback is up
# once systemd has booted) while the steps before they are needed run.
coproc databases {
  enter_cgroup && exec nsenter --net="/proc/$leader/ns/net" "$test_databases" 2>"$work/databases.log"
} 8>&-
databases_pid=$databases_PID
declare -A connection=()
# databases_ready: reads the servers' connection strings.
databases_ready() {
  local line
  while [[ -z ${connection[mariadb]:-} ]]; do
    read -r -t 120 -u "${databases[0]}" line ||
      fail "the database servers did not start: $(tail -5 "$work/databases.log")"
    case $line in
      postgresql\ * | mariadb\ *) connection[${line%% *}]=${line#* } ;;
    esac
  done
  read -r -t 10 -u "${databases[0]}" line && [[ $line == ready ]] || fail "test_databases said '$line'"
}
# db_query SERVER SQL: the rows, fields split by '|'.
db_query() {
  local line rows=
  printf '%s %s\n' "$1" "$2" >&"${databases[1]}"
  while read -r -t 30 -u "${databases[0]}" line && [[ $line != end ]]; do
    [[ $line == error\ * ]] && fail "$1: $2: ${line#error }"
    rows+=$line$'\n'
  done
  printf '%s' "${rows%$'\n'}"
}

# expect WHAT ACTUAL EXPECTED
expect() {
  [[ $2 == "$3" ]] || fail "$1: '$2', expected '$3'"
}
show() { ct systemctl show --value -p "$1" zel_logger; }
# wait_for SECONDS COMMAND...: polls COMMAND every 0.2 s.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
status_is() { [[ $(show StatusText) == "$1" ]]; }
# counts RECEIVED STORED FAILED OVERSIZE KERNEL: the counts as the status shows them.
counts() { echo "$1 received, $2 stored, $3 failed, $4 oversize, $5 dropped by the kernel"; }
stored() {
  [[ $(ct sqlite3 "$db" "select count(*) from syslog where instr(message, '$1') > 0") -eq 1 ]]
}
# The service reports running before it opens the database and binds its
# port, so a line sent right after `systemctl start` could meet no socket and
# be refused: every line waits for the binding, as a socket of the
# container's own network (127.0.0.1:514 is 0100007F:0202).
listening() { ct grep -q '^ *[0-9]*: 0100007F:0202 ' /proc/net/udp; }
send() {
  wait_for 10 listening || fail "nothing listens on 127.0.0.1:514 in the container"
  ct logger -n 127.0.0.1 -P 514 -d -- "$1"
}

step "the sandbox of the installed unit"
# exposure UNIT: systemd-analyze security's overall rating of the loaded unit.
exposure() {
  ct systemd-analyze security --no-pager "$1" >"$work/security.txt" || true
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$work/security.txt"
}
# expect_exposure UNIT
expect_exposure() {
  local rating
  rating=$(exposure "$1")
  echo "systemd-analyze security $1: $rating"
  [[ -n $rating ]] && awk -v r="$rating" -v most="$max_exposure" 'BEGIN { exit !(r <= most) }' || {
    cat "$work/security.txt"
    fail "the exposure of $1 is '$rating', more than $max_exposure"
  }
}
expect_exposure zel_logger
expect "ProtectSystem" "$(show ProtectSystem)" strict
expect "CapabilityBoundingSet" "$(show CapabilityBoundingSet)" cap_net_bind_service
expect "ReadWritePaths" "$(show ReadWritePaths)" "/opt/zel_logger -/var/lib/zel_logger"

step "enabled and running after boot"
expect "is-enabled" "$(ct systemctl is-enabled zel_logger)" enabled
expect "is-active" "$(ct systemctl is-active zel_logger)" active
expect "unit type" "$(show Type)" notify
expect "Status: text" "$(show StatusText)" "running: $(counts 0 0 0 0 0)"
ct systemctl status zel_logger >"$work/status.txt" || true
grep -qF "Status: \"running: $(counts 0 0 0 0 0)\"" "$work/status.txt" ||
  fail "systemctl status: $(cat "$work/status.txt")"

step "a logger line stored, and counted in the Status: text"
token=$$-$RANDOM
send "systemd test $token running"
wait_for 10 stored "$token running" || fail "the logger line was not stored"
wait_for 10 status_is "running: $(counts 1 1 0 0 0)" ||
  fail "Status: '$(show StatusText)' after a stored line"

step "pause and continue"
ct systemctl kill -s SIGTSTP zel_logger
wait_for 10 status_is "paused: $(counts 1 1 0 0 0)" || fail "Status: '$(show StatusText)' after SIGTSTP"
expect "is-active while paused" "$(ct systemctl is-active zel_logger)" active
send "systemd test $token paused"
wait_for 10 stored "$token paused" || fail "the line sent while paused was not stored"
wait_for 10 status_is "paused: $(counts 2 2 0 0 0)" ||
  fail "Status: '$(show StatusText)' after a line stored while paused"
ct systemctl kill -s SIGCONT zel_logger
wait_for 10 status_is "running: $(counts 2 2 0 0 0)" ||
  fail "Status: '$(show StatusText)' after SIGCONT"

step "stop"
ct systemctl stop zel_logger
expect "is-active after stop" "$(ct systemctl is-active zel_logger || true)" inactive
expect "result of the stop" "$(show Result)" success
expect "exit status of the stop" "$(show ExecMainStatus)" 0
expect "Status: text after the stop" "$(show StatusText)" "stopped: $(counts 2 2 0 0 0)"
ct journalctl -u zel_logger -o cat --no-pager >"$work/unit-journal.txt"
grep -q '^Stopped zel_logger.service' "$work/unit-journal.txt" ||
  fail "no stop in the journal: $(cat "$work/unit-journal.txt")"

step "-uninstall and -install while systemd runs, with a spool and a metrics file"
ct /opt/zel_logger/zel_logger -uninstall -silent
expect "unit after -uninstall" "$(show LoadState)" not-found
# Folders outside /var/lib/zel_logger that zellog.ini names: -install makes
# them writable, and only them.
spool_folder=/var/spool/zel_logger
metrics_folder=/var/lib/prometheus/node-exporter
mkdir -p "$root$spool_folder" "$root$metrics_folder"
write_ini "Driver=SQLite3;Database=$db;JournalMode=WAL;SyncPragma=NORMAL" \
  "Spool=$spool_folder/spool.db" "MetricsFile=$metrics_folder/zel_logger.prom"
ct /opt/zel_logger/zel_logger -install -silent
expect "unit after -install" "$(show LoadState)" loaded
expect "is-enabled after -install" "$(ct systemctl is-enabled zel_logger)" enabled
expect "ReadWritePaths after -install" "$(show ReadWritePaths)" \
  "/opt/zel_logger -/var/lib/zel_logger -$spool_folder -$metrics_folder"
ct systemctl start zel_logger
expect "is-active after start" "$(ct systemctl is-active zel_logger)" active
send "systemd test $token restarted"
wait_for 10 stored "$token restarted" || fail "the line sent after the new start was not stored"
[[ -f $root$spool_folder/spool.db ]] || fail "no spool in $spool_folder"
metrics_stored() { grep -qx 'zel_logger_datagrams_stored_total 1' "$root$metrics_folder/zel_logger.prom"; }
wait_for 10 metrics_stored || fail "no metrics file with the stored line in $metrics_folder"
ct systemctl stop zel_logger

step "PostgreSQL and MariaDB from the sandbox"
# The metrics file's folder is gone: the unit starts all the same, since the
# folders zellog.ini names may be missing.
rm -r "${root:?}/var/lib/prometheus"
databases_ready
db_stored() { # db_stored SERVER TEXT
  [[ $(db_query "$1" "select count(*) from syslog where message like '%$2%'") == 1 ]]
}
for server in postgresql mariadb; do
  write_ini "${connection[$server]}"
  ct systemctl start zel_logger
  expect "is-active on $server" "$(ct systemctl is-active zel_logger)" active
  send "systemd test $token $server"
  wait_for 15 db_stored "$server" "$token $server" ||
    fail "the line was not stored into $server: $(tail -4 "$root/opt/zel_logger/udplstnr.log")"
  ct systemctl stop zel_logger
  expect "result of the stop on $server" "$(show Result)" success
done

step "a database in a folder the unit does not name"
# zellog.ini changed after -install: the sandbox keeps the folder read-only,
# and every line fails.
ct sh -c "mkdir -p /srv/zel && sqlite3 /srv/zel/syslog.db 'create table syslog (id integer primary key, message text)'"
write_ini "Driver=SQLite3;Database=/srv/zel/syslog.db"
ct systemctl start zel_logger
send "systemd test $token read-only"
wait_for 10 status_is "running: $(counts 1 0 1 0 0)" ||
  fail "Status: '$(show StatusText)' after a line for a read-only database"
expect "rows in the read-only database" "$(ct sqlite3 /srv/zel/syslog.db 'select count(*) from syslog')" 0
ct systemctl stop zel_logger

step "a failing start shown as failed"
# A start-up that fails: its journal entry, and the unit failed with why.
write_ini "Driver=SQLite3;Database=%d"
ct systemctl restart zel_logger || true
is_failed() { [[ $(ct systemctl is-failed zel_logger || true) == failed ]]; }
wait_for 10 is_failed || fail "a failing start left the unit '$(ct systemctl is-failed zel_logger || true)'"
failure="Service failed on execute: Format '%d' invalid or incompatible with argument"
expect "result of the failing start" "$(show Result)" exit-code
expect "exit status of the failing start" "$(show ExecMainStatus)" 1
expect "Status: text of the failing start" "$(show StatusText)" \
  "stopped after a failure: $failure; $(counts 0 0 0 0 0)"
ct journalctl -t zel_logger -p err -o cat --no-pager >"$work/errors.txt"
grep -qxF "$failure" "$work/errors.txt" || fail "no '$failure' in the journal: $(cat "$work/errors.txt")"

step "a failure stop, and Restart=on-failure"
# HaltOnErrors=1 and a missing table: the first line stops the service, and
# an administrator's Restart=on-failure starts it again.
write_ini "Driver=SQLite3;Database=$db;JournalMode=WAL;SyncPragma=NORMAL"
sed -i 's/^HaltOnErrors=0$/HaltOnErrors=1/' "$root/opt/zel_logger/zellog.ini"
mkdir -p "$root/etc/systemd/system/zel_logger.service.d"
printf '[Service]\nRestart=on-failure\nRestartSec=2\n' \
  >"$root/etc/systemd/system/zel_logger.service.d/restart.conf"
ct systemctl daemon-reload
ct sqlite3 "$db" 'alter table syslog rename to syslog_held'
ct systemctl restart zel_logger
send "systemd test $token fails"
stopped_after_failure() {
  [[ $(show StatusText) == "stopped after a failure: sql comman execute failed; $(counts 1 0 1 0 0)" ]]
}
wait_for 10 stopped_after_failure || fail "Status: '$(show StatusText)' after a failing statement"
expect "result of the failure stop" "$(show Result)" exit-code
ct sqlite3 "$db" 'alter table syslog_held rename to syslog'
restarted() { [[ $(show NRestarts) == 1 && $(show StatusText) == "running: $(counts 0 0 0 0 0)" ]]; }
wait_for 15 restarted || fail "not restarted: NRestarts $(show NRestarts), Status: '$(show StatusText)'"
send "systemd test $token after the restart"
wait_for 10 stored "$token after the restart" || fail "nothing stored after the restart"
ct systemctl stop zel_logger
expect "result of the stop after the restart" "$(show Result)" success
rm -r "$root/etc/systemd/system/zel_logger.service.d"
ct systemctl daemon-reload

step "the event-log entry in the journal"
# Started by hand, without a service manager, the program leaves one entry.
ct /opt/zel_logger/zel_logger
entry="The service process could not connect to the service controller"
wait_for 10 sh -c "nsenter --target $leader --all -- journalctl -t zel_logger -p err -o cat --no-pager |
  grep -qxF '$entry'" || fail "no event-log entry '$entry' in the journal"

step "the Debian package under systemd"
# Made from this build with cpack itself (not the package target), so that
# no second build runs in the build folder while other tests use it.
cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack failed"
}
cp "$work"/package/zel-logger_*_amd64.deb "$root/root/zel-logger.deb"
ct /opt/zel_logger/zel_logger -uninstall -silent
rm -rf "$root/opt/zel_logger" "$root/var/lib/zel_logger"
ct dpkg -i /root/zel-logger.deb >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg -i in the container failed"
}
# Installed, enabled and started by the maintainer scripts, from the
# packaged unit.
expect "is-enabled after dpkg -i" "$(ct systemctl is-enabled zel_logger)" enabled
expect "is-active after dpkg -i" "$(ct systemctl is-active zel_logger)" active
expect "unit file after dpkg -i" "$(show FragmentPath)" /lib/systemd/system/zel_logger.service
expect "restart rule of the packaged unit" "$(show Restart)" on-failure
expect_exposure zel_logger
expect "ReadWritePaths of the packaged unit" "$(show ReadWritePaths)" \
  "/opt/zel_logger -/var/lib/zel_logger"
# The packaged zellog.ini keeps a spool: its counts follow the others.
expect "Status: text after dpkg -i" "$(show StatusText)" \
  "running: $(counts 0 0 0 0 0), 0 spooled, 0 dropped (spool full)"
send "systemd test $token packaged"
wait_for 10 stored "$token packaged" || fail "the packaged service did not store the line"
[[ -f $root/var/lib/zel_logger/spool.db ]] || fail "no spool in /var/lib/zel_logger"
# zelctl status reads the counts from systemd.
wait_for 10 status_is "running: $(counts 1 1 0 0 0), 0 spooled, 0 dropped (spool full)" ||
  fail "Status: '$(show StatusText)' after the packaged line"
zelctl_status=$(ct /usr/sbin/zelctl status)
[[ $zelctl_status == *"zel_logger: running"*"  received: 1"*"  stored: 1"*"  spooled: 0"* ]] ||
  fail "zelctl status printed: $zelctl_status"

# The maintainer scripts as dpkg calls them when a step fails: prerm remove
# stops the service, and when the removal then fails, postinst abort-remove
# starts it again; an upgrade that fails gets postinst abort-upgrade, which
# starts a service that was stopped for it.
scripts=/var/lib/dpkg/info/zel-logger
maintainer_script() { # maintainer_script NAME ARGS...
  ct env DPKG_MAINTSCRIPT_PACKAGE=zel-logger DPKG_MAINTSCRIPT_NAME="$1" "$scripts.$1" "${@:2}"
}
maintainer_script prerm remove
expect "is-active after prerm remove" "$(ct systemctl is-active zel_logger || true)" inactive
maintainer_script postinst abort-remove
expect "is-active after postinst abort-remove" "$(ct systemctl is-active zel_logger)" active
ct systemctl stop zel_logger
maintainer_script postinst abort-upgrade 1.0.0
expect "is-active after postinst abort-upgrade" "$(ct systemctl is-active zel_logger)" active
ct dpkg --purge zel-logger >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  fail "dpkg --purge in the container failed"
}
expect "unit after dpkg --purge" "$(show LoadState)" not-found
running=$(ct sh -c 'grep -lx zel_logger /proc/[0-9]*/comm || true')
[[ -z $running ]] || fail "the service still runs after dpkg --purge: $running"
for path in /opt/zel_logger /etc/opt/zel_logger /var/lib/zel_logger \
  /etc/systemd/system/multi-user.target.wants/zel_logger.service; do
  [[ ! -e $root$path && ! -L $root$path ]] || fail "$path left after dpkg --purge"
done

step "shutdown of the container"
ct systemctl poweroff
for _ in $(seq 300); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$nspawn_pid" 2>/dev/null && fail "the container did not shut down in 30 s"
nspawn_pid=
echo "systemd test passed"
