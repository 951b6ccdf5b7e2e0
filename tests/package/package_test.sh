#!/usr/bin/env bash
# The Debian package end to end, without changing the machine it runs on:
#   package_test.sh BUILD_DIR VERSION
# builds zel-logger_VERSION_amd64.deb, checks its contents, modes and control
# data with dpkg-deb, and runs lintian: the tags the package accepts are its
# lintian overrides (package/lintian-overrides, each with its reason), and
# any other tag, or an override no tag uses any more, fails the test.
#
# The package is built as docs/operations.md says: in $ZEL_PACKAGE_BUILD when set
# (./test.sh passes its GCC build), else in BUILD_DIR/package-build,
# configured without tests and benchmarks, with the distribution's compiler
# and flags.
#
# Then package_root_steps.sh installs, uses, upgrades and purges it in a
# throw-away root: in mount, network and PID namespaces of its own
# (unshare), an overlay of / whose changes go to a tmpfs, with /proc, a
# minimal /dev, /run and /tmp of its own, entered with chroot. dpkg's
# database, /opt, /etc and /var of the machine stay as they are; the
# service binds port 514 on the namespace's own loopback; when the test
# ends, every process in it ends and every change goes with the tmpfs.
#
# Needs root (namespaces, mounts, chroot). Exit code 77 (skipped, with the
# reason) when not root, without dpkg, lintian or unshare, or where the
# overlay cannot be mounted.
set -Eeuo pipefail

build=$(cd "$1" && pwd)
version=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
package=zel-logger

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
  skip "the throw-away root (namespaces, an overlay mount, chroot) needs root"
fi
for tool in dpkg dpkg-deb lintian unshare chroot ip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/install-deps.sh installs it)"
done
for tool in sqlite3 logger ss logrotate deb-systemd-helper; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/install-deps.sh installs it)"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---- the package, built as docs/operations.md says ------------------------------------
package_build=${ZEL_PACKAGE_BUILD:-$build/package-build}
if [[ -z ${ZEL_PACKAGE_BUILD:-} ]]; then
  step "configuring $package_build (the distribution's compiler and flags, no tests)"
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  [[ -f $package_build/CMakeCache.txt ]] && generator=()
  cmake -S "$source_dir" -B "$package_build" "${generator[@]}" "${launcher[@]}" \
    -DZEL_TESTS=OFF -DZEL_BENCH=OFF -DZEL_DISTRIBUTION_FLAGS=ON >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    fail "cmake could not configure $package_build"
  }
fi
deb=$package_build/${package}_${version}_amd64.deb
step "building $deb"
rm -f "$deb"
cmake --build "$package_build" --target package >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cmake --build --target package failed"
}
[[ -f $deb ]] || fail "no $deb after the package target"

step "contents and modes"
# "mode owner path [-> target]" of every entry, as dpkg-deb lists them.
dpkg-deb -c "$deb" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ' >"$work/contents"
expected_entries=(
  "-rwxr-xr-x root/root ./opt/zel_logger/zel_logger"
  "-rwxr-xr-x root/root ./opt/zel_logger/zelctl"
  "lrwxrwxrwx root/root ./opt/zel_logger/zellog.ini -> /etc/opt/zel_logger/zellog.ini"
  "-rw-r--r-- root/root ./opt/zel_logger/syslog.sql"
  "-rw------- root/root ./etc/opt/zel_logger/zellog.ini"
  "-rw-r--r-- root/root ./etc/logrotate.d/zel-logger"
  "-rw-r--r-- root/root ./lib/systemd/system/zel_logger.service"
  "lrwxrwxrwx root/root ./usr/sbin/zel_logger -> /opt/zel_logger/zel_logger"
  "lrwxrwxrwx root/root ./usr/sbin/zelctl -> /opt/zel_logger/zelctl"
  "-rw-r--r-- root/root ./usr/share/man/man8/zel_logger.8.gz"
  "-rw-r--r-- root/root ./usr/share/man/man8/zelctl.8.gz"
  "-rw-r--r-- root/root ./usr/share/man/man5/zellog.ini.5.gz"
  "-rw-r--r-- root/root ./usr/share/doc/zel-logger/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/zel-logger/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/doc/zel-logger/README.md.gz"
  "-rw-r--r-- root/root ./usr/share/doc/zel-logger/configuration.md.gz"
  "-rw-r--r-- root/root ./usr/share/doc/zel-logger/operations.md.gz"
  "-rw-r--r-- root/root ./usr/share/doc/zel-logger/syslog-formats.md.gz"
  "-rw-r--r-- root/root ./usr/share/lintian/overrides/zel-logger"
)
for entry in "${expected_entries[@]}"; do
  grep -qxF -- "$entry" "$work/contents" || fail "no entry '$entry' in:
$(cat "$work/contents")"
done
entries=$(grep -c '^[-l]' "$work/contents")
[[ $entries -eq ${#expected_entries[@]} ]] || fail "unexpected files in the package:
$(cat "$work/contents")"

dpkg-deb -e "$deb" "$work/control"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == "$package" ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == amd64 ]] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
# The package names alone, without versions or alternatives.
depends_names=$(tr ',|' '\n' <<<"$depends" | awk '{ print $1 }')
for needed in libodbc2 libsystemd0 libstdc++6 libc6 libsqliteodbc sqlite3; do
  grep -qxF "$needed" <<<"$depends_names" || fail "Depends lacks $needed: $depends"
done
description=$(field Description)
for said in /var/lib/zel_logger/syslog.db /etc/opt/zel_logger/zellog.ini udplstnr.log \
  "purging it deletes them"; do
  grep -qF "$said" <<<"$description" || fail "the description does not say '$said': $description"
done
diff <(sort "$work/control/conffiles") \
  <(printf '%s\n' /etc/logrotate.d/zel-logger /etc/opt/zel_logger/zellog.ini | sort) ||
  fail "conffiles differ"
for script in preinst postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "maintainer script $script missing or not executable"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
dpkg-deb -x "$deb" "$work/root"
grep -qF "Database=/var/lib/zel_logger/syslog.db;" "$work/root/etc/opt/zel_logger/zellog.ini" ||
  fail "zellog.ini does not name the packaged database"

step "lintian"
# Every tag, the accepted ones (O:) with the reasons (N:) of the overrides.
lintian --pedantic --display-experimental --display-info --show-overrides "$deb" \
  >"$work/lintian.txt" 2>&1 || true
grep -v 'root privileges' "$work/lintian.txt" || true
grep -q '^O: ' "$work/lintian.txt" || fail "lintian did not run"
# Any other tag fails: errors, warnings, information, pedantic and
# experimental tags alike. An override that no tag uses any more is the
# information tag unused-override.
if grep -q '^[EWIPX]: ' "$work/lintian.txt"; then
  fail "lintian found tags the package does not accept (package/lintian-overrides):
$(grep '^[EWIPX]: ' "$work/lintian.txt")"
fi

# ---- the throw-away root ----------------------------------------------------
step "the throw-away root"
# The machine's state that the steps change inside the root, to compare after.
machine_state() {
  dpkg-query -W -f='${Status} ${Version}\n' "$package" 2>/dev/null || echo "not installed"
  local path
  for path in /opt/zel_logger /etc/opt/zel_logger /var/lib/zel_logger \
    /lib/systemd/system/zel_logger.service /etc/systemd/system/zel_logger.service \
    /etc/systemd/system/multi-user.target.wants/zel_logger.service /usr/sbin/zel_logger; do
    if [[ -e $path || -L $path ]]; then stat -c '%n %s %Y' "$path"; fi
  done
}
machine_before=$(machine_state)

root=$work/throw-away
mkdir -p "$root" "$work/layers"
cp "$(dirname "$0")/package_root_steps.sh" "$work/package_root_steps.sh"
cp "$deb" "$work/$package.deb"
# Runs as PID 1 of the new PID namespace, in the new mount and network
# namespaces; everything it mounts is private to them. When it ends, or when
# this script is killed (--kill-child), every process in the namespace ends
# and the mounts go with it.
in_namespaces() {
  set -Eeuo pipefail
  local work=$1 root=$2
  mount -t tmpfs -o mode=0755 zel-package-test "$work/layers"
  mkdir "$work/layers/upper" "$work/layers/work"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$work/layers/upper,workdir=$work/layers/work" "$root" || return 77
  mount -t proc proc "$root/proc"
  local private
  for private in dev run tmp; do
    mount -t tmpfs -o mode=0755 "zel-$private" "$root/$private"
  done
  chmod 1777 "$root/tmp"
  mkdir -p "$root/run/lock"
  # The devices programs expect, and no others: no /dev/log, so the
  # service's event-log entries go nowhere.
  local device
  for device in null zero full random urandom; do
    touch "$root/dev/$device"
    mount --bind "/dev/$device" "$root/dev/$device"
  done
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  ip link set lo up
  cp "$work/package_root_steps.sh" "$work/zel-logger.deb" "$root/tmp/"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash /tmp/package_root_steps.sh /tmp/zel-logger.deb
}
code=0
unshare --mount --net --pid --fork --kill-child --propagation private \
  bash -c "$(declare -f in_namespaces); in_namespaces \"\$1\" \"\$2\"" in_namespaces "$work" "$root" ||
  code=$?
if [[ $code -eq 77 ]]; then
  skip "this machine cannot mount an overlay of / in a mount namespace"
fi
[[ $code -eq 0 ]] || fail "the steps in the throw-away root failed (exit code $code)"

machine_after=$(machine_state)
[[ $machine_after == "$machine_before" ]] || fail "the machine changed:
before: $machine_before
after:  $machine_after"
echo "package test passed: $(basename "$deb") built, lintian clean, installed, upgraded and purged in a throw-away root"
