#!/usr/bin/env bash
# Boot test: the Debian package on a booted Debian 12 whose PID 1 is systemd, in a container.
# Builds the .deb (unless one is given), a minimal bookworm root file system from Debian's
# archive as apt is configured on this machine (mmdebstrap; cached under
# /var/cache/udp-powerd-boot, keyed by its recipe), and boots it with systemd-nspawn five times:
#   1. install the package; the service runs as udp-powerd with no capabilities; a datagram
#      from a sender not yet permitted is logged and ignored; Type=notify makes a taken port a
#      failed start; code under the service's exact sandbox cannot get PID 1 to run anything and
#      cannot write /run; then 127.0.0.1 is permitted and "reboot" restarts the container;
#   2. the service is back; "stop" powers the container off;
#   3. with the root drop-in (systemctl edit), "stop" powers it off again;
#   4. the drop-in reverted, 127.0.0.1 is bound to a key made here: an unsigned "stop" from it is
#      refused and changes nothing; the packaged udp-powerd-send (from the udp-powerd-send .deb
#      beside the daemon's, unpacked here) signs a "stop" with that key and sends it, receives the
#      answer "acted" before the container powers off, prints it and exits 0.
# Then the container's journal must hold the notices and no failure entry but the known race of
# an unprivileged shutdown with the system bus stopping (failure_entries below).
# A fifth boot: the list follows its file; a flood of badly signed datagrams, then a "stop" signed
# here by ssh-keygen, whose notice the journal keeps, each line at its priority.
# A sixth boot: the port through a restart. PID 1 holds it (udp-powerd.socket); a local user's
# port-grabber never gets it, in any way; datagrams queued while no daemon runs are read by the
# next: signed ones dated before its start or in its first 5 s refused, a plain "stop" acted on.
#
# usage: tests/boot/boot-test.sh [DEB]
#        BOOT_LOOPS=N tests/boot/boot-test.sh [DEB]   the race loop instead (race-loop.sh)
# A DEB given must have udp-powerd-send's package of the same version beside it.
# Needs root, mmdebstrap, systemd-container (systemd-nspawn), nsenter and unshare, ssh-keygen
# (openssh-client), python3 and ss (iproute2) for the flood, and for the package build what
# tests/package needs. The inside of each boot is guest-driver.sh, run there as a unit; the two
# talk through a shared directory. KEEP=1 keeps the work directory; UDP_POWERD_BOOT_FLOOD sets
# the number of datagrams in the flood (30000).
#
# The only power action is the container's own: its systemd ends only the container. On this
# host nothing here runs shutdown or systemctl; to make sure, the test runs in a mount namespace
# of its own where both are a program that records the call and fails.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

if [ "$(id -u)" != 0 ]; then
  echo "skip: the boot test needs root (mmdebstrap, systemd-nspawn, nsenter)"
  exit 0
fi

if [ -z "${UDP_POWERD_BOOT_GUARDED:-}" ]; then
  export UDP_POWERD_BOOT_GUARDED=1
  exec unshare --mount --propagation private -- "$BASH" "$0" "$@"
fi

started=$(date +%s)
work=$(mktemp -d "${TMPDIR:-/tmp}/udp-powerd-boot.XXXXXX")
nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ]; then kill "$nspawn_pid" 2>/dev/null || true; wait "$nspawn_pid" 2>/dev/null || true; fi
  if [ "${KEEP:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# --- The guard: this host's systemctl (and so shutdown, reboot, poweroff, halt, which are links
# to it or programs of their own) is replaced, in this mount namespace only, by a recorder.
. "$here/../host-power-guard.sh"
guard_host_power "$work" "boot test"
echo "host guard over:$guarded"

# --- The key that signs the last boots' commands. Made here and now, before the long build, so a
# missing ssh-keygen ends the test at once; the container has no ssh-keygen, so signing is done
# here too (by udp-powerd-send, which runs ssh-keygen, or by hand), and the guest gets only the
# public line.
if ! ssh-keygen -q -t ed25519 -N '' -C udp-powerd-boot-test -f "$work/sender-key" >"$work/ssh-keygen.log" 2>&1; then
  cat "$work/ssh-keygen.log"
  echo "FAIL: ssh-keygen makes the signing key"
  exit 1
fi

# --- The package.
deb=${1:-}
if [ -z "$deb" ]; then
  tree=$work/src/udp-powerd
  mkdir -p "$tree"
  if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z -co --exclude-standard) |
      while IFS= read -r -d '' f; do [ -e "$source_dir/$f" ] && printf '%s\0' "$f"; done |
      tar -C "$source_dir" --null -T - -cf - | tar -C "$tree" -xf -
  else
    tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
  fi
  echo "building the package (log: $work/package.log)"
  if ! (cd "$tree" && timeout 1200 dpkg-buildpackage -b -us -uc) >"$work/package.log" 2>&1; then
    tail -n 40 "$work/package.log"
    echo "FAIL: dpkg-buildpackage"
    exit 1
  fi
  # The daemon's package, by its exact name: the build also writes udp-powerd-send's and the
  # debug symbols' packages beside it.
  deb=$work/src/udp-powerd_$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)_$(dpkg --print-architecture).deb
fi
[ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }
echo "package: $deb"
# The sender's package, built beside the daemon's with the same version: unpacked here, not
# installed, so the sender runs as the operator would run it, with this host's ssh-keygen.
send_deb=$(dirname "$deb")/$(basename "$deb" | sed 's/^udp-powerd_/udp-powerd-send_/')
sender=$work/sender-root/usr/bin/udp-powerd-send
if [ ! -f "$send_deb" ] || ! dpkg-deb -x "$send_deb" "$work/sender-root" ||
   ! "$sender" --version >"$work/sender-version.txt" 2>&1; then
  echo "FAIL: the sender from $send_deb"
  exit 1
fi
echo "sender package: $send_deb"

# --- The root file system: Debian 12 with systemd as init, the system bus, polkit, the libraries
# the daemon links (libsodium23, for signatures) and the tools the driver uses. The container has
# no network, so dpkg -i there finds every Depends in place or fails. Cached by its recipe, built
# afresh on a new machine.
packages=systemd,systemd-sysv,dbus,polkitd,libpam-systemd,libsodium23,netcat-openbsd,iproute2
sources=
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  if [ -s "$f" ]; then sources=$f; break; fi
done
cache=${UDP_POWERD_BOOT_CACHE:-/var/cache/udp-powerd-boot}
key=$( { echo "bookworm essential $packages"; [ -z "$sources" ] || cat "$sources"; } | sha256sum | cut -c1-16)
base=$cache/root-$key
if [ ! -d "$base" ]; then
  mkdir -p "$cache"
  rm -rf "$cache"/building-* "$cache"/root-*  # an older recipe's tree, or a build cut short
  echo "building the root file system (log: $work/mmdebstrap.log)"
  if ! timeout 1800 mmdebstrap --variant=essential --include="$packages" bookworm \
      "$cache/building-$key" ${sources:+"$sources"} >"$work/mmdebstrap.log" 2>&1; then
    tail -n 40 "$work/mmdebstrap.log"
    rm -rf "$cache/building-$key"
    echo "FAIL: mmdebstrap"
    exit 1
  fi
  mv "$cache/building-$key" "$base"
fi
echo "root file system: $base"

root=$work/root
mb=$work/shared
mkdir "$mb"
cp -a "$base" "$root"
tr -d '-' </proc/sys/kernel/random/uuid >"$root/etc/machine-id"
echo udp-powerd-boot >"$root/etc/hostname"
# A persistent journal: it outlives the reboot and is read from here afterwards.
mkdir -p "$root/var/log/journal"
install -D -m 755 "$here/guest-driver.sh" "$root/usr/local/libexec/boot-test/guest-driver"
install -D -m 755 "$here/sandbox-probe.sh" "$root/usr/local/libexec/boot-test/sandbox-probe"
# The local user's attempts on port 8822, built here (the container has no compiler).
if ! gcc -static -O2 -Wall -o "$work/port-grabber" "$here/port-grabber.c" >"$work/gcc.log" 2>&1; then
  cat "$work/gcc.log"
  echo "FAIL: building port-grabber"
  exit 1
fi
install -D -m 755 "$work/port-grabber" "$root/usr/local/libexec/boot-test/port-grabber"
cat >"$root/etc/systemd/system/boot-test-driver.service" <<'EOF'
[Unit]
Description=udp-powerd boot test driver
After=dbus.service systemd-logind.service

[Service]
Type=exec
ExecStart=/usr/local/libexec/boot-test/guest-driver

[Install]
WantedBy=multi-user.target
EOF
ln -s /etc/systemd/system/boot-test-driver.service \
  "$root/etc/systemd/system/multi-user.target.wants/boot-test-driver.service"
# The unit the sandbox probe tries to start: a trace if it ever runs.
cat >"$root/etc/systemd/system/boot-test-victim.service" <<'EOF'
[Unit]
Description=udp-powerd boot test: must never run

[Service]
Type=oneshot
ExecStart=/usr/bin/touch /etc/escaped-victim
EOF
cp "$deb" "$mb/udp-powerd.deb"
# The senders line that binds 127.0.0.1 to the key, for the last boot.
printf '127.0.0.1 %s\n' "$(cat "$work/sender-key.pub")" >"$mb/senders-keyed"
printf '[Service]\nUser=root\nGroup=root\n' >"$mb/root-dropin.conf"

# --- Booting.
# The container's PID 1: the child of nspawn's own process, whose pid in its namespace is 1.
leader=
find_leader() {
  local p c ns
  leader=
  for p in $(children "$nspawn_pid"); do
    for c in $(children "$p"); do
      ns=$(awk '$1 == "NSpid:" {print $NF}' "/proc/$c/status" 2>/dev/null || true)
      [ "$ns" = 1 ] && { leader=$c; return 0; }
    done
  done
  return 1
}
children() {
  grep -lsx "PPid:[[:space:]]*$1" /proc/[0-9]*/status | cut -d/ -f3 || true
}

# boot PHASE: starts the container in the background (at most 300 s) and finds its PID 1.
boot() {
  phase=$1
  rm -f "$mb"/await-* "$mb"/done-*
  echo "$phase" >"$mb/phase"
  timeout --kill-after=10 300 systemd-nspawn --boot --register=no --keep-unit --private-network \
    --console=read-only -D "$root" --bind="$mb:/boot-test" >"$work/console-$phase.log" 2>&1 &
  nspawn_pid=$!
  for _ in $(seq 100); do  # at most 10 s
    find_leader && break
    sleep 0.1
  done
  [ -n "$leader" ] && echo "boot $phase: container PID 1 is $leader" || echo "boot $phase: no PID 1 found"
}

# await NAME: waits up to 120 s for the driver to ask for NAME. If it does not (the driver ended,
# or the container did), the container is told to halt, and the caller's check then fails.
await() {
  for _ in $(seq 1200); do
    [ -e "$mb/await-$1" ] && return 0
    [ -e "$mb/finished-$phase" ] && break
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the driver did not ask for $1 in the $phase boot"
  kill -TERM "$nspawn_pid" 2>/dev/null || true
  return 1
}

# send PAYLOAD: one datagram from 127.0.0.1 in the container's network to its port 8822, written
# by cat from a file in a single write (bash's printf may split it at a line feed). Only the
# network namespace is entered: a process in the container's PID namespace would be one more
# process for its shutdown to stop.
send() {
  printf %s "$1" >"$work/payload"
  send_file "$work/payload"
}

# send_file FILE: the same, with FILE's bytes as the payload.
send_file() {
  nsenter -t "$leader" -n -- bash -c 'cat "$1" >/dev/udp/127.0.0.1/8822' send "$1" \
    || fail "sending a datagram into the container"
}

# send_packaged WORD: WORD sent as the operator sends it, by the packaged udp-powerd-send with the
# key made here, to 127.0.0.1 in the container's network (only that namespace entered, as in
# send_file). Its output and exit status are checked: the answer "acted" must come back before
# the container powers off. The wait is long enough for a slow shutdown(8) in the container; the
# sender ends as soon as the answer is in.
send_packaged() {
  local rc=0 out line
  nsenter -t "$leader" -n -- "$sender" -i "$work/sender-key" -w 20 "$1" 127.0.0.1 \
    >"$work/sender.out" 2>"$work/sender.err" || rc=$?
  out=$(cat "$work/sender.out")
  sed 's/^/udp-powerd-send: /' "$work/sender.out"
  [ -s "$work/sender.err" ] && sed 's/^/udp-powerd-send (stderr): /' "$work/sender.err"
  # Its output: the line it sent, then the answer "acted" to that same line, and nothing else.
  line=$(sed -nE "1s/^已发送 [0-9]+ 字节到 127\.0\.0\.1:8822: ($1 [0-9]+ 127\.0\.0\.1)\$/\1/p" <<<"$out")
  [ -n "$line" ] && [ "$(sed 1d <<<"$out")" = "127.0.0.1:8822 已执行: $line" ] \
    && pass "udp-powerd-send prints the answer \"acted\": 127.0.0.1:8822 已执行: $line" \
    || fail "udp-powerd-send's output is not the line sent and the answer \"acted\" to it"
  [ "$rc" = 0 ] && pass "udp-powerd-send exits 0" || fail "udp-powerd-send exited $rc"
}

# send_signed WORD [AHEAD]: WORD as a signed command for 127.0.0.1, the address the datagram goes
# to: the line "WORD UNIXTIME 127.0.0.1", a line feed, and the armor exactly as ssh-keygen prints
# it, last line feed included. Signed right before sending, as the daemon takes a command only
# within 30 s of its clock, which is this host's (a container has no clock of its own), and dated
# more than 5 s after its start, which the driver waits for before it asks; dated AHEAD seconds
# after now when that is given.
send_signed() {
  local line
  line="$1 $(($(date +%s) + ${2:-0})) 127.0.0.1"
  if ! { printf '%s\n' "$line" &&
         printf %s "$line" | ssh-keygen -Y sign -n udp-powerd -f "$work/sender-key"; } \
         >"$work/payload-signed" 2>>"$work/ssh-keygen.log"; then
    fail "ssh-keygen signs \"$line\""
    return 1
  fi
  echo "signed: $line ($(wc -c <"$work/payload-signed") bytes)"
  send_file "$work/payload-signed"
}

# finish EXPECTED WHAT: waits for the container to end (bounded by the timeout above), counts
# the driver's checks of this boot, and checks nspawn's exit status: 133 for a reboot, 0 for a
# power-off.
finish() {
  local rc=0 f=$mb/checks-$phase line
  wait "$nspawn_pid" || rc=$?
  nspawn_pid=
  [ -e "$mb/finished-$phase" ] || fail "the driver did not finish the $phase boot"
  if [ -f "$f" ]; then
    while IFS= read -r line; do
      case "$line" in
        ok:*) pass "${line#ok: }" ;;
        FAIL:*) fail "${line#FAIL: }" ;;
        *) echo "$line" ;;
      esac
    done <"$f"
  fi
  [ "$rc" = "$1" ] && pass "$2 (systemd-nspawn exited $rc)" \
    || { fail "$2: systemd-nspawn exited $rc, expected $1"; tail -n 20 "$work/console-$phase.log"; }
}

# failure_entries: every 关机失败/重启失败 entry of udp-powerd in the container's journal, one line
# each: "race BOOT-ID ENTRY" for the known race, "other BOOT-ID ENTRY" for anything else.
# The known race (race-loop.sh shows it): shutdown, which is systemctl, run as the unprivileged
# user asks logind over the system bus; logind takes the request and PID 1 begins the shutdown,
# and as PID 1 stops dbus.service systemctl may lose the connection before logind's reply comes:
# it exits 1 though the host goes down. So an entry counts as the race only when it says exactly
# "exit status 1" and its boot shows, in this order: the daemon's notice for that action,
# logind's announcement of that same action ("System is powering down." for 关机失败, "System
# is rebooting." for 重启失败), PID 1 stopping units, the entry; and PID 1 stopping dbus.service
# after the announcement, which may come a few ms after the entry: the race loop saw it 7 ms after
# shutdown had ended and polkitd had lost the bus. Reasoning: PID 1 logs "Stopping" once it has
# sent the unit its signal.
# Read by source (the unit's stream, PID 1, logind), so no datagram's text can stand in for
# PID 1's or logind's lines.
failure_entries() {
  local dir=$root/var/log/journal b
  for b in $(journalctl -D "$dir" --list-boots -q 2>/dev/null | awk '{print $2}'); do
    journalctl -D "$dir" -b "$b" -q -o short-monotonic --no-pager \
        _SYSTEMD_UNIT=udp-powerd.service + _PID=1 + _COMM=systemd-logind 2>/dev/null |
      awk -v boot="$b" '
        { line = $0; sub(/^\[ *[0-9]+\.[0-9]+\] [^ ]+ /, "", line) }
        line ~ /^udp-powerd\[[0-9]+\]: 正在执行关机操作\.\.\.$/ { want = "poweroff"; said = ""; began = 0; dbus = 0; next }
        line ~ /^udp-powerd\[[0-9]+\]: 正在执行重启操作\.\.\.$/ { want = "reboot"; said = ""; began = 0; dbus = 0; next }
        line ~ /^systemd-logind\[[0-9]+\]: System is powering down\.$/ { if (want != "") said = "poweroff"; next }
        line ~ /^systemd-logind\[[0-9]+\]: System is rebooting\.$/ { if (want != "") said = "reboot"; next }
        line ~ /^systemd\[1\]: (Stopping .*\.\.\.|Stopped target .*\.)$/ && said != "" {
          began = 1
          if (line ~ /^systemd\[1\]: Stopping dbus\.service[ .]/) dbus = 1
          next
        }
        line ~ /^udp-powerd\[[0-9]+\]: .*(关机失败|重启失败)/ {
          entry = line; sub(/^udp-powerd\[[0-9]+\]: /, "", entry)
          action = entry ~ /^[0-9\/]+ [0-9:]+ 关机失败: exit status 1$/ ? "poweroff" : \
                   entry ~ /^[0-9\/]+ [0-9:]+ 重启失败: exit status 1$/ ? "reboot" : "none"
          n++; text[n] = entry; early[n] = (action == want && said == want && began)
        }
        END { for (i = 1; i <= n; i++) print ((early[i] && dbus) ? "race" : "other"), boot, text[i] }'
  done
}

# check_failure_entries JOURNAL: JOURNAL (the unit's, as journalctl -o cat shows it) holds no
# failure entry but the known race, each one found as such by failure_entries.
check_failure_entries() {
  local entries all races others
  entries=$(failure_entries)
  all=$(grep -cE '关机失败|重启失败' <<<"$1" || true)
  races=$(grep -c '^race ' <<<"$entries" || true)
  others=$(grep -v '^race ' <<<"$entries" || true)
  [ -z "$entries" ] || sed 's/^/  /' <<<"$entries"
  if [ -n "$others" ] || [ "$races" != "$all" ]; then
    fail "journal: $all failure entries, $races of them the known race"
  elif [ "$races" = 0 ]; then
    pass "journal: no failure entry"
  else
    pass "journal: no failure entry but $races of the known race (exit status 1 after logind took the request and PID 1 began stopping units, dbus.service among them)"
  fi
}

# BOOT_LOOPS=N: the race loop (race-loop.sh) in place of the four boots below. Not run by CI.
if [ -n "${BOOT_LOOPS:-}" ]; then
  . "$here/race-loop.sh"
  exit 0
fi

# 1. Install, look around, permit 127.0.0.1, "reboot".
boot install
if await refused; then
  send stop
  # Not a command: what the journal makes of a line feed and ESC from the network.
  send $'a\nfake line\033[31mred'
  : >"$mb/done-refused"
fi
if await reboot; then
  send reboot
  : >"$mb/done-reboot"
fi
finish 133 '"reboot" from 127.0.0.1 restarts the container'

# 2. Back up: "stop".
boot after-reboot
if await stop; then
  send stop
  : >"$mb/done-stop"
fi
finish 0 '"stop" from 127.0.0.1 powers the container off'

# 3. The root drop-in: "stop" again.
boot root-dropin
if await stop-root; then
  send stop
  : >"$mb/done-stop-root"
fi
finish 0 'with the root drop-in, "stop" powers the container off'

# 4. The shipped unit again, 127.0.0.1 bound to the key: an unsigned "stop", which the driver
# checks was refused (were it acted on, the container would end before the driver asks for the
# signed one, and the last boot's journal below would show it); then the "stop" that the packaged
# sender signs and sends, whose answer it prints.
boot signed
if await unsigned; then
  send stop
  : >"$mb/done-unsigned"
fi
if await signed; then
  send_packaged stop
  : >"$mb/done-signed"
fi
finish 0 'a signed "stop" from 127.0.0.1 powers the container off'

# --- The container's journal, read here after the last boot.
journal=$(journalctl -D "$root/var/log/journal" -q -u udp-powerd -o cat --no-pager 2>&1 || true)
reboots=$(grep -cxF '正在执行重启操作...' <<<"$journal" || true)
poweroffs=$(grep -cxF '正在执行关机操作...' <<<"$journal" || true)
[ "$reboots" = 1 ] && pass "journal: one restart notice" || fail "journal: $reboots restart notices"
[ "$poweroffs" = 3 ] && pass "journal: three power-off notices" || fail "journal: $poweroffs power-off notices"
check_failure_entries "$journal"
unsigned=$(grep -cF '未签名的指令: 127.0.0.1:' <<<"$journal" || true)
[ "$unsigned" = 1 ] && pass "journal: one unsigned command refused" || fail "journal: $unsigned unsigned commands refused"
# Any other refusal of a signed command names its reason: the signed "stop" must have none.
refused=$(grep -E '签名指令格式错误|签名验证失败|签名指令的目的地址不符|签名时间超出允许范围|签名早于本次启动|签名时间在本次启动后5秒内|重放的签名指令' <<<"$journal" || true)
[ -z "$refused" ] && pass "journal: no signed command refused (no 重放的签名指令 either)" || fail "journal: $refused"
repeats=$(grep -c '重复的签名指令' <<<"$journal" || true)
echo "journal: $repeats repeats of a signed command (重复的签名指令), each answered again, none a replay"
boots=$(journalctl -D "$root/var/log/journal" --list-boots -q 2>/dev/null | wc -l)
[ "$boots" = 4 ] && pass "journal: four boots" || fail "journal: $boots boots"
# The last boot alone: the unsigned "stop", its refusal, the signed command as it was shown, its
# power-off notice, in that order and once each. The journal is read here, after the container
# ended, so this holds what the driver could not see.
last_boot=$(journalctl -D "$root/var/log/journal" --list-boots -q 2>/dev/null | awk 'END {print $2}')
order=$(journalctl -D "$root/var/log/journal" -b "$last_boot" -q -u udp-powerd -o cat --no-pager 2>/dev/null |
  sed -nE -e 's/^收到来自 127\.0\.0\.1:[0-9]+ 的指令: stop$/unsigned/p' -e 's/.*未签名的指令: 127\.0\.0\.1:[0-9]+$/refused/p' \
    -e 's/^收到来自 127\.0\.0\.1:[0-9]+ 的指令: stop [0-9]+ 127\.0\.0\.1$/signed/p' -e 's/^正在执行关机操作\.\.\.$/notice/p' |
  tr '\n' ' ')
[ "$order" = "unsigned refused signed notice " ] \
  && pass "journal of the last boot: unsigned stop, refused, signed stop, its power-off notice" \
  || fail "journal of the last boot: $order"

# 5. A flood, then a signed stop. The service as the last boot left it (127.0.0.1 bound to the
# key): badly signed "stop"s (the armor of another line), each refused; a datagram of two lines
# split by a NUL byte, whose second line claims priority 0; once the socket's queue is empty, a
# signed "stop". The journal must keep the stop's notice, and hold each line at its priority.
# journald's own "Suppressed" entry comes only when the next interval begins, which the power-off
# may cut short: the counts printed at the end show what it kept of each class.
flood_count=${UDP_POWERD_BOOT_FLOOD:-30000}
boot flood
if await flood; then
  now=$(date +%s)
  { printf '%s\n' "stop $now 127.0.0.1" &&
    printf %s "stop $now 192.0.2.1" | ssh-keygen -Y sign -n udp-powerd -f "$work/sender-key"; } \
    >"$work/payload-badly-signed" 2>>"$work/ssh-keygen.log" || fail "ssh-keygen signs the flood's datagram"
  # First, while journald takes every line: its lines must be entries of their own at debug.
  printf 'x\0<0>y' >"$work/payload-nul"
  send_file "$work/payload-nul"
  # In batches of 100 with a pause after each (10,000 a second at most), from one socket.
  nsenter -t "$leader" -n -- python3 -c '
import socket, sys, time
payload, count = open(sys.argv[1], "rb").read(), int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("127.0.0.1", 8822))
for i in range(count):
    s.send(payload)
    if i % 100 == 99:
        time.sleep(0.01)
' "$work/payload-badly-signed" "$flood_count" || fail "sending the flood into the container"
  # Until the daemon has taken every datagram queued (at most 120 s): a full queue would drop the stop.
  for _ in $(seq 1200); do
    queued=$(nsenter -t "$leader" -n -- ss -Hlun 'sport = :8822' | awk '{print $2; exit}')
    [ "${queued:-0}" = 0 ] && break
    sleep 0.1
  done
  echo "flood: $flood_count sent; receive queue at the end of the wait: ${queued:-?} bytes"
  : >"$mb/done-flood"
fi
if await signed; then
  send_signed stop
  : >"$mb/done-signed"
fi
finish 0 'after a flood of badly signed datagrams, a signed "stop" powers the container off'

flood_boot=$(journalctl -D "$root/var/log/journal" --list-boots -q 2>/dev/null | awk 'END {print $2}')
flood_journal() {
  journalctl -D "$root/var/log/journal" -b "$flood_boot" -q -u udp-powerd -o cat --no-pager "$@" 2>/dev/null || true
}
notices=$(flood_journal -p notice..notice)
grep -qxF '正在执行关机操作...' <<<"$notices" \
  && pass "journal after the flood: the signed stop's power-off notice, at priority notice" \
  || fail "journal after the flood: no power-off notice at priority notice: $(head -c 300 <<<"$notices")"
fingerprint=$(ssh-keygen -l -f "$work/sender-key.pub" | awk '{print $2}')
grep -qE "^[0-9/]+ [0-9:]+ 签名指令已验证: 127\.0\.0\.1:[0-9]+: key ${fingerprint//+/\\+} \"udp-powerd-boot-test\"\$" <<<"$notices" \
  && pass "journal after the flood: the signer's key $fingerprint, at priority notice" \
  || fail "journal after the flood: no entry naming the signer's key $fingerprint at priority notice"
warnings=$(flood_journal -p warning)
refusals=$(grep -c '签名验证失败: 127\.0\.0\.1:[0-9]*: signature does not verify$' <<<"$warnings" || true)
shown=$(grep -cE '收到来自|SSH SIGNATURE|^<0>y$' <<<"$warnings" || true)
[ "$refusals" -gt 0 ] && [ "$shown" = 0 ] \
  && pass "journalctl -p warning: $refusals refusals of the flood, and no datagram's lines" \
  || fail "journalctl -p warning: $refusals refusals, $shown datagram lines"
echoes=$(flood_journal -p debug..debug --all)
echoed=$(grep -c '^收到来自 127\.0\.0\.1:[0-9]* 的指令: stop [0-9]* 127\.0\.0\.1$' <<<"$echoes" || true)
armor=$(grep -cxF -- '-----BEGIN SSH SIGNATURE-----' <<<"$echoes" || true)
# journald may stop taking debug entries within a flood (its allowance per priority class), so
# the counts need not match the refusals, nor each other exactly.
[ "$echoed" -gt 0 ] && [ "$armor" -gt 0 ] \
  && pass "journalctl -p debug..debug: the datagrams' lines, armor lines among them" \
  || fail "journalctl -p debug..debug: $echoed datagrams, $armor armor lines"
# journald ends a line at a NUL byte; the datagram's "<0>" stays text behind the daemon's "<7>".
grep -qx '<0>y' <<<"$echoes" && [ -z "$(flood_journal -p emerg..emerg)" ] \
  && pass "a datagram's line after a NUL byte is a debug entry, its own <0> only text" \
  || fail "the datagram's \"<0>y\" is not a debug entry of its own"
suppressed=$(journalctl -D "$root/var/log/journal" -b "$flood_boot" -q -o cat --no-pager 2>/dev/null |
  grep -E '^Suppressed [0-9]+ messages from udp-powerd' | tr '\n' ' ' || true)
echo "flood boot: $flood_count sent; in the journal the lines of $echoed datagrams (debug), $refusals refusals (warning); journald: ${suppressed:-no Suppressed entry}"

# 6. The port through a restart. 127.0.0.1 bound to the key, 127.0.0.2 plain (the flood boot
# added it). While the restart waits in its ExecStartPre, two signed "stop"s (dated now, before
# the new run's start, and 5 s ahead, within its first 5 s) and a plain "stop" from 127.0.0.2
# wait in the queue of PID 1's socket; a local user's port-grabber tries to take 8822 every way
# from before the restart to the end. The new run reads the queue: both signed ones are refused,
# the plain one powers the container off.
boot socket
if await queued-signed; then
  send_signed stop
  send_signed stop 5
  : >"$mb/done-queued-signed"
fi
if await restarting; then
  : >"$mb/done-restarting"
fi
finish 0 'a plain "stop" queued during a restart powers the container off once the daemon is back'
socket_boot=$(journalctl -D "$root/var/log/journal" --list-boots -q 2>/dev/null | awk 'END {print $2}')
order=$(journalctl -D "$root/var/log/journal" -b "$socket_boot" -q -u udp-powerd -o cat --no-pager 2>/dev/null |
  sed -nE -e 's/^[0-9\/]+ [0-9:]+ 签名早于本次启动: 127\.0\.0\.1:[0-9]+: .*/before-start/p' \
    -e 's/^[0-9\/]+ [0-9:]+ 签名时间在本次启动后5秒内: 127\.0\.0\.1:[0-9]+: .*/blackout/p' \
    -e 's/^收到来自 127\.0\.0\.2:[0-9]+ 的指令: stop$/plain/p' -e 's/^正在执行关机操作\.\.\.$/notice/p' |
  tr '\n' ' ')
[ "$order" = "before-start blackout plain notice " ] \
  && pass "journal of the restart: the queued signed stops refused (before the start, within its first 5 s), the plain stop acted on" \
  || fail "journal of the restart: $order"
grabbed=$(grep -c '^got ' "$mb/grabber-restart.txt" || true)
grabber_end=$(grep -E '^rounds [0-9]+, got [0-9]+$' "$mb/grabber-restart.txt" || true)
echo "port-grabber through the restart: ${grabber_end:-no summary}"
[ "$grabbed" = 0 ] && [ -n "$grabber_end" ] && [ "${grabber_end#rounds }" != "0, got 0" ] \
  && pass "through the restart no other user took 8822, in any way ($grabber_end)" \
  || fail "port-grabber through the restart: $grabbed binds got the port; $(head -n 5 "$mb/grabber-restart.txt" | tr '\n' ' ')"
own_binds=$(journalctl -D "$root/var/log/journal" -q -u udp-powerd -o cat --no-pager 2>/dev/null | grep -c '启动UDP服务失败' || true)
[ "$own_binds" = 0 ] && pass "journal: no start failed on the port in any boot" || fail "journal: $own_binds failed starts on the port"

calls=$(cat "$guard_log")
[ -z "$calls" ] && pass "nothing called this host's systemctl or shutdown" || fail "host calls: $calls"

echo "boot test took $(($(date +%s) - started)) s"
echo "boot: $passes passed, $failures failed"
[ "$failures" = 0 ]
