# Shared by the CI steps: install Debian packages that are missing, once.

# Another apt (unattended-upgrades on a fresh machine, say) may hold the package locks for a
# while; each apt-get here waits up to this many seconds for them, then fails as before.
CI_APT_LOCK_WAIT=${CI_APT_LOCK_WAIT:-600}

# apt-get update with its lists lock awaited. APT 2.6 applies DPkg::Lock::Timeout to the dpkg
# lock only; for the lists lock, update fails at once, so it is tried again while the failure is
# that lock, once a second, within CI_APT_LOCK_WAIT.
apt_update() {
  local log status waited=0
  log=$(mktemp)
  while :; do
    status=0
    apt-get update -qq 2>"$log" || status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$log" || [ "$waited" -ge "$CI_APT_LOCK_WAIT" ]; then
      cat "$log" >&2
      rm -f "$log"
      return "$status"
    fi
    [ "$waited" -gt 0 ] || echo "need_packages: waiting for another apt to release its lock" >&2
    sleep 1
    waited=$((waited + 1))
  done
}

need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ -z "${CI_APT_UPDATED:-}" ]; then
      apt_update
      export CI_APT_UPDATED=1
    fi
    # -q, not -qq, so that a wait for the lock says so.
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$CI_APT_LOCK_WAIT" install -y -q \
      --no-install-recommends "${missing[@]}"
  fi
}
