#!/usr/bin/env bash
# The Debian package installed, used, upgraded and removed:
#   package_root_steps.sh DEB
# Run by package_test.sh inside its throw-away root (a chroot on an overlay
# of the machine's /, in namespaces of its own), never on a machine itself:
# it installs and purges zel-logger with dpkg.
#
#  1. dpkg -i: files, links, the database, the packaged unit enabled (and
#     equal to what `zel_logger -install` writes, plus its extras); the
#     installed service under the installed zelctl, both found on the PATH,
#     stores a `logger` line; logrotate rotates the activity log; a reinstall
#     keeps an edited zellog.ini, the rows, and a disabled unit disabled;
#     dpkg -r keeps the configuration and the data; dpkg --purge leaves
#     nothing.
#  2. An upgrade from a package of the earlier layout (zellog.ini a conffile
#     in /opt/zel_logger, the unit written by -install into
#     /etc/systemd/system), its registration enabled and disabled: the
#     edited zellog.ini moves to /etc/opt, the -install unit goes, the
#     enabled state stays.
set -Eeuo pipefail

deb=$1
package=zel-logger
dir=/opt/zel_logger
etc_dir=/etc/opt/zel_logger
ini=$etc_dir/zellog.ini
data=/var/lib/zel_logger
db=$data/syslog.db
log=$dir/udplstnr.log
unit=/lib/systemd/system/zel_logger.service
installed_unit=/etc/systemd/system/zel_logger.service
wants=/etc/systemd/system/multi-user.target.wants/zel_logger.service
rotate_rule=/etc/logrotate.d/zel-logger
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled
port=514
work=$(mktemp -d)

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
trap 'echo "FAILED: line $LINENO: exit code $?" >&2' ERR
step() { echo "-- $*"; }
# wait_for SECONDS COMMAND...: polls COMMAND every 0.1 s.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
dpkg_do() { # dpkg_do LOG ARGS...: dpkg, its output in LOG, shown when it fails
  local output=$1
  shift
  dpkg "$@" >"$output" 2>&1 || {
    cat "$output"
    fail "dpkg $*"
  }
}
# deb-systemd-helper's record of the unit; it answers only inside dpkg's runs.
was_enabled() {
  DPKG_MAINTSCRIPT_PACKAGE=$package deb-systemd-helper --quiet was-enabled zel_logger.service
}
installed() {
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'
}
# Everything the package, its scripts and the service make.
left_behind() {
  local path
  for path in "$dir" "$etc_dir" "$data" "$unit" "$installed_unit" "$wants" "$rotate_rule" \
    /usr/sbin/zel_logger /usr/sbin/zelctl /usr/share/doc/$package \
    "$dsh_state/zel_logger.service.dsh-also" "$dsh_state/multi-user.target.wants/zel_logger.service"; do
    if [[ -e $path || -L $path ]]; then echo "$path"; fi
  done
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv 'not-installed'; then
    echo "dpkg: $package $(dpkg-query -W -f='${Status}' "$package")"
  fi
}
purge_and_check() {
  dpkg_do "$work/purge.log" --purge "$package"
  local after
  after=$(left_behind)
  [[ -z $after ]] || fail "left behind after dpkg --purge:
$after"
}

# The machine's own installation, if any, is no concern of a throw-away root.
if [[ -n $(left_behind) ]]; then
  echo "purging the installation this machine has, in the throw-away root only"
  dpkg --purge "$package" >/dev/null 2>&1 || true
  rm -rf "$dir" "$etc_dir" "$data" "$installed_unit" "$wants"
  [[ -z $(left_behind) ]] || fail "cannot clear the throw-away root: $(left_behind)"
fi
# mandb is no part of the test: its trigger returns at once without this.
rm -f /var/lib/man-db/auto-update

step "dpkg -i"
dpkg_do "$work/install.log" -i "$deb"
installed || fail "not installed after dpkg -i"
[[ $(stat -c %a "$ini") == 600 ]] || fail "installed zellog.ini has mode $(stat -c %a "$ini")"
[[ $(readlink "$dir/zellog.ini") == "$ini" ]] || fail "$dir/zellog.ini does not link to $ini"
[[ $(sqlite3 "$db" 'pragma journal_mode') == wal ]] || fail "database is not in WAL mode"
columns='id, received, host, facility, severity, message'
sqlite3 "$db" "select $columns from syslog limit 0" ||
  fail "postinst did not create the table syslog($columns)"
[[ $(command -v zel_logger) == /usr/sbin/zel_logger && $(command -v zelctl) == /usr/sbin/zelctl ]] ||
  fail "the executables are not on the PATH"

step "the packaged unit, enabled by deb-systemd-helper"
[[ $(readlink "$wants") == "$unit" ]] || fail "the packaged unit is not enabled: $wants"
[[ ! -e $installed_unit ]] || fail "postinst registered with -install: $installed_unit"
# The text -install writes for the same executable, and the extras.
mkdir "$work/units"
ZEL_UNIT_DIR=$work/units "$dir/zel_logger" -install -silent
grep -vE '^(Documentation|Restart|RestartSec)=' "$unit" >"$work/unit-without-extras"
diff "$work/units/zel_logger.service" "$work/unit-without-extras" ||
  fail "the packaged unit is not the text -install writes"
for line in 'Documentation=man:zel_logger(8) man:zellog.ini(5) man:zelctl(8)' \
  'Restart=on-failure'; do
  grep -qxF "$line" "$unit" || fail "no '$line' in $unit"
done
logrotate -d "$rotate_rule" >"$work/logrotate-check.log" 2>&1 || {
  cat "$work/logrotate-check.log"
  fail "logrotate rejects $rotate_rule"
}

step "the installed service under the installed zelctl"
# Both by name, from /usr/sbin; the service reads its configuration through
# the link beside its executable.
zelctl run zel_logger >"$work/zelctl.out" 2>"$work/zelctl.err" &
service_pid=$!
wait_for 20 grep -q '^zelctl: running' "$work/zelctl.out" || {
  cat "$work/zelctl.out" "$work/zelctl.err"
  fail "the installed service did not report running"
}
# Running is reported before the database is opened and the port bound: a
# line sent before the binding would be refused.
port_bound() { [[ -n $(ss -Hlun "sport = :$port") ]]; }
wait_for 20 port_bound || fail "the installed service did not bind port $port"
rows_with() { [[ $(sqlite3 "$db" "select count(*) from syslog where instr(message, '$1') > 0") -eq 1 ]]; }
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

kill -TERM "$service_pid"
code=0
wait "$service_pid" || code=$?
[[ $code -eq 0 ]] || fail "zelctl ended with code $code: $(cat "$work/zelctl.err")"
[[ $(grep -c '^zelctl: stopped' "$work/zelctl.out") -eq 1 ]] ||
  fail "not one stopped report: $(cat "$work/zelctl.out")"

step "dpkg -i over an edited zellog.ini, a table of the first layout, a disabled unit"
echo "; edited by the package test" >>"$ini"
# syslog(id, received, message), as the first package made it: the columns
# the packaged pattern fills are added, the rows stay.
sqlite3 "$db" 'alter table syslog drop column host; alter table syslog drop column facility;
  alter table syslog drop column severity'
# What `systemctl disable zel_logger` does.
rm "$wants"
dpkg_do "$work/reinstall.log" -i "$deb"
if grep -qi 'error\|failed' "$work/reinstall.log"; then
  cat "$work/reinstall.log"
  fail "the reinstall reported an error"
fi
grep -qxF "; edited by the package test" "$ini" || fail "the reinstall replaced the edited zellog.ini"
[[ ! -e $ini.dpkg-dist && ! -e $ini.dpkg-new ]] || fail "the reinstall left a second zellog.ini"
rows_with "$line" || fail "the reinstall lost the stored rows"
sqlite3 "$db" "select $columns from syslog limit 0" ||
  fail "the reinstall did not add the new columns to the table of the first layout"
[[ ! -L $wants ]] || fail "the reinstall enabled the disabled unit"
was_enabled && fail "deb-systemd-helper counts the unit enabled"

step "dpkg -r keeps the configuration and the data"
dpkg_do "$work/remove.log" -r "$package"
for path in "$dir/zel_logger" "$dir/zelctl" /usr/sbin/zel_logger /usr/sbin/zelctl "$unit"; do
  [[ ! -e $path && ! -L $path ]] || fail "$path left after dpkg -r"
done
[[ -f $ini && -f $db ]] || fail "dpkg -r removed the configuration or the database"

step "dpkg --purge"
purge_and_check

# ---- an upgrade from the earlier layout --------------------------------------
# The earlier package, as it was: the executable and zellog.ini (its conffile)
# in /opt/zel_logger, the unit registered by -install in its postinst and
# removed by -uninstall in its prerm. Made here from the new package's
# executable, under an older version.
earlier=$work/earlier
mkdir -p "$earlier/DEBIAN" "$earlier$dir"
dpkg-deb -x "$deb" "$work/new"
cp -p "$work/new$dir/zel_logger" "$earlier$dir/zel_logger"
sed 's/^BindingPort=514$/BindingPort=5514/' "$work/new$ini" >"$earlier$dir/zellog.ini"
chmod 0600 "$earlier$dir/zellog.ini"
cat >"$earlier/DEBIAN/control" <<CONTROL
Package: $package
Version: 0.9
Architecture: $(dpkg-deb -f "$deb" Architecture)
Maintainer: $(dpkg-deb -f "$deb" Maintainer)
Description: zel_logger in the earlier layout (package test)
CONTROL
echo "$dir/zellog.ini" >"$earlier/DEBIAN/conffiles"
# shellcheck disable=SC2016 # $1 is the script's own argument
printf '#!/bin/sh\nset -e\nif [ "$1" = configure ] && [ ! -e %s ]; then %s -install -silent; fi\n' \
  "$installed_unit" "$dir/zel_logger" >"$earlier/DEBIAN/postinst"
# shellcheck disable=SC2016 # $1 is the script's own argument
printf '#!/bin/sh\nset -e\nif [ "$1" = remove ]; then %s -uninstall -silent; fi\n' \
  "$dir/zel_logger" >"$earlier/DEBIAN/prerm"
chmod 0755 "$earlier/DEBIAN/postinst" "$earlier/DEBIAN/prerm"
dpkg-deb --root-owner-group -b "$earlier" "$work/earlier.deb" >/dev/null

for registration in enabled disabled; do
  step "an upgrade from the earlier layout, its unit $registration"
  dpkg_do "$work/earlier-install.log" -i "$work/earlier.deb"
  grep -qxF "ExecStart=\"$dir/zel_logger\"" "$installed_unit" ||
    fail "the earlier package did not register with -install"
  [[ $registration == enabled ]] || rm "$wants"
  echo "; edited under the earlier layout" >>"$dir/zellog.ini"
  dpkg_do "$work/upgrade.log" -i "$deb"
  grep -q "is now $ini" "$work/upgrade.log" || fail "the upgrade did not say where zellog.ini went:
$(cat "$work/upgrade.log")"
  [[ $(readlink "$dir/zellog.ini") == "$ini" ]] || fail "$dir/zellog.ini is not the link"
  grep -qxF "; edited under the earlier layout" "$ini" || fail "the edited zellog.ini was not kept"
  grep -qxF "BindingPort=5514" "$ini" || fail "the earlier zellog.ini was not kept whole"
  [[ $(stat -c %a "$ini") == 600 ]] || fail "the kept zellog.ini has mode $(stat -c %a "$ini")"
  cmp -s "$ini.dpkg-dist" "$work/new$ini" || fail "the packaged zellog.ini is not $ini.dpkg-dist"
  [[ ! -e $dir/zellog.ini.dpkg-move ]] || fail "the copy preinst made was left"
  [[ ! -e $installed_unit ]] || fail "the unit -install wrote was left: it hides the packaged one"
  if [[ $registration == enabled ]]; then
    [[ $(readlink "$wants") == "$unit" ]] || fail "the packaged unit is not enabled"
    was_enabled || fail "deb-systemd-helper counts the unit disabled"
  else
    [[ ! -e $wants && ! -L $wants ]] || fail "the packaged unit is enabled, the earlier one was not"
    was_enabled && fail "deb-systemd-helper counts the unit enabled"
  fi
  purge_and_check
done
echo "steps in the throw-away root passed"
