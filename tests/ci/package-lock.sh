#!/usr/bin/env bash
# tools/need-packages (make's and CI's) waits while another apt holds a lock, the lists lock in
# its update and the dpkg lock in its install, and goes on once it is released. apt-get runs for
# real, as root, on a package state of the test's own (APT_CONFIG): no sources, an empty dpkg
# status, and a package that does not exist, so it ends at "Unable to locate package". Not root,
# it runs inside a user namespace where this user is root.
set -euo pipefail
source_dir=$1
for tool in apt-get dpkg-query python3; do
  command -v "$tool" >/dev/null || { echo "skipped: needs $tool"; exit 77; }
done
if [ "$(id -u)" -ne 0 ]; then
  command -v unshare >/dev/null || { echo "skipped: needs root or unshare (apt-get takes its locks as root)"; exit 77; }
  why=$(unshare --user --map-root-user true 2>&1) || { echo "skipped: needs root or a user namespace: $why"; exit 77; }
  exec unshare --user --map-root-user -- "$BASH" "$0" "$@"
fi

dir=$(mktemp -d /tmp/udp-powerd-test.XXXXXX)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir"/lists/partial "$dir"/cache/archives/partial "$dir"/dpkg "$dir"/parts
: >"$dir/dpkg/status"
: >"$dir/sources.list"
cat >"$dir/apt.conf" <<CONF
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/parts";
Dir::State::status "$dir/dpkg/status";
APT::Sandbox::User "root";
CONF
# Nothing is fetched here, so apt need not switch to its user _apt for it (which a user
# namespace mapping one user could not do).
export APT_CONFIG=$dir/apt.conf
package=udp-powerd-test-no-such-package

# Holds the lock file $1 (as apt does, with fcntl) until it is killed.
hold() {
  rm -f "$dir/held"
  python3 -c 'import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(300)' "$1" >"$dir/held" &
  holder=$!
  for _ in $(seq 100); do grep -q held "$dir/held" && return; sleep 0.1; done
  echo "FAIL: cannot hold $1"; exit 1
}

# need-packages with the lock $1 held until its output shows `$2`; then the lock is released.
# Gives its output in $dir/out.
run_held() {
  hold "$1"
  "$source_dir/tools/need-packages" "$package" >"$dir/out" 2>&1 &
  local run=$! waited=no
  for _ in $(seq 300); do
    grep -q "$2" "$dir/out" && { waited=yes; break; }
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
  done
  kill "$holder"; wait "$holder" 2>/dev/null || true; holder=
  wait "$run" || true
  if [ "$waited" != yes ] || ! grep -q "Unable to locate package $package" "$dir/out"; then
    echo "FAIL: need-packages with $1 held did not wait for it:"; cat "$dir/out"; exit 1
  fi
}

unset NEED_PACKAGES_UPDATED
run_held "$dir/lists/lock" "waiting for another apt to release its lock"
export NEED_PACKAGES_UPDATED=1  # the install alone
run_held "$dir/dpkg/lock-frontend" "Waiting for cache lock"
echo "need-packages waited for the lists lock and for the dpkg lock"
