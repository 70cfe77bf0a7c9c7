#!/usr/bin/env bash
# Demo test: make demo's script (demo/run) with the built programs, as a person would use it, in
# namespaces of its own: a plain stop from 127.0.0.1 reaches the demo shutdown, an unsigned stop
# from ::1 (bound to the demo's key) is refused, the signed reboot that the demo sends itself once
# the daemon takes signed commands is acted on, the banner's tour works as typed (a key of one's
# own bound to 127.0.0.1, then a stop signed with it, acted on and answered), and Ctrl-C ends it
# all with status 0 and removes its directory and key.
#
# usage: demo-test.sh SOURCE_DIR DAEMON SENDER [terminal]
# Without "terminal", demo/run runs with no terminal and Ctrl-C is a SIGINT to its process group.
# With it, `make demo`'s own recipe runs (make -o demo-programs, with the built programs) on a
# pseudo-terminal of script(1), and Ctrl-C is typed on that terminal: the demo shows everything
# on it as without one, and make ends with status 0 and reports no error.
#
# Network, mount and PID namespaces of the test's own; not root, inside a user namespace where
# this user is root. This host's systemctl, shutdown, reboot, poweroff and halt are replaced, in
# the test's mount namespace only, by a program that records the call. Whatever the test leaves
# running ends with it, the first process of its PID namespace.
set -euo pipefail
usage="usage: demo-test.sh SOURCE_DIR DAEMON SENDER [terminal]"
mode=${4:-plain}

if [ -z "${UDP_POWERD_DEMO_GUARDED:-}" ]; then
  command -v unshare >/dev/null || { echo "skipped: the demo test needs unshare (util-linux)"; exit 77; }
  if [ "$mode" = terminal ]; then
    for tool in script make; do
      command -v "$tool" >/dev/null || { echo "skipped: the demo test on a terminal needs $tool"; exit 77; }
    done
  fi
  as_root=()
  [ "$(id -u)" = 0 ] || as_root=(--user --map-root-user)
  namespaces=("${as_root[@]}" --mount --net --pid --fork --kill-child --mount-proc --propagation private)
  if ! why=$(unshare "${namespaces[@]}" true 2>&1); then
    echo "skipped: the demo test cannot make namespaces of its own: $why"
    exit 77
  fi
  export UDP_POWERD_DEMO_GUARDED=1
  exec unshare "${namespaces[@]}" -- "$BASH" "$0" "$@"
fi

source_dir=$(cd "${1:?$usage}" && pwd)
daemon=${2:?$usage}
sender=${3:?$usage}
work=$(mktemp -d "${TMPDIR:-/tmp}/udp-powerd-demo.XXXXXX")
demo_pid=
guarded=
cleanup() {
  # Left running by a failed check: Ctrl-C first, so the demo removes its directory. The rest
  # ends with this PID namespace.
  if [ -n "$demo_pid" ]; then
    interrupt
    for _ in $(seq 30); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  for target in $guarded; do umount "$target" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

. "$source_dir/tests/host-power-guard.sh"
guard_host_power "$work" "demo test"
ip link set lo up

out=$work/demo.out
# Job control: what the test starts in the background runs in a process group of its own that
# does not ignore SIGINT, as from a terminal's shell.
set -m
if [ "$mode" = terminal ]; then
  # script's standard input, which it copies to the terminal, stays open on a FIFO until the
  # test types Ctrl-C into it; script -e exits with make's status.
  : >"$work/terminal"
  mkfifo "$work/keys"
  exec 3<>"$work/keys"
  env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL script -qec \
    "cd '$source_dir' && make -o demo-programs demo BUILD='$(dirname "$daemon")'" /dev/null <&3 >"$work/terminal" 2>&1 &
  demo_pid=$!
  interrupt() { printf '\003' >&3; }
  # What the terminal showed, as lines (its line discipline ends each with CR LF).
  show() { tr -d '\r' <"$work/terminal" >"$out"; }
else
  "$source_dir/demo/run" "$daemon" "$sender" >"$out" 2>&1 </dev/null &
  demo_pid=$!
  # Ctrl-C without a terminal: a SIGINT to the demo's process group.
  interrupt() { kill -INT -- "-$demo_pid" 2>/dev/null || true; }
  show() { :; }
fi
set +m

# await TEXT: waits up to 30 s until the demo's output holds TEXT.
await() {
  for _ in $(seq 300); do
    show
    grep -qF -- "$1" "$out" && return 0
    sleep 0.1
  done
  fail "the demo did not print \"$1\""
  return 1
}
# await_lines N LINE: waits up to 30 s until the demo's output holds LINE N times.
await_lines() {
  for _ in $(seq 300); do
    show
    [ "$(grep -cxF -- "$2" "$out")" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "the demo did not print \"$2\" $1 times"
  return 1
}

if await '等待接收指令'; then
  printf stop >/dev/udp/127.0.0.1/8822
  printf stop >/dev/udp/::1/8822
  await '(udp-powerd-send exited' || true
  await 'shutdown -r now' || true

  # The banner's tour, as a person at a second terminal types it: their own key (HOME) bound to
  # 127.0.0.1, a plain stop refused from then on, and a stop signed with that key acted on.
  home=$work/home
  mkdir -p "$home/.ssh"
  ssh-keygen -q -t ed25519 -N '' -C tour@test -f "$home/.ssh/id_ed25519"
  show
  permit=$(sed -n 's/^  \(echo "127\.0\.0\.1 .*\)$/\1/p' "$out")
  sign=$(grep -xF "  $sender stop 127.0.0.1" "$out" | sed 's/^  //' || true)
  if [ -n "$permit" ] && [ -n "$sign" ]; then
    HOME=$home sh -c "$permit"
    await '已重新读取授权发送方' || true
    printf stop >/dev/udp/127.0.0.1/8822
    tour_status=0
    HOME=$home sh -c "$sign" >"$work/tour.out" 2>&1 </dev/null || tour_status=$?
    await '"tour@test"' || true
    await_lines 2 'demo shutdown: shutdown -h now (the host would power off now; nothing was done)' || true
  else
    fail "the banner lacks the lines that permit your key and sign (\"$permit\", \"$sign\")"
  fi
fi
demo_dir=$(sed -n 's|^  Permitted senders: 127\.0\.0\.1 and ::1 (\(.*\)/permitted-senders)\.$|\1|p' "$out")
[ -d "$demo_dir" ] && [ -f "$demo_dir/demo-key" ] && pass "the demo made its key in $demo_dir" \
  || fail "no demo key in '$demo_dir'"

interrupt
status=0
wait "$demo_pid" || status=$?
demo_pid=
show
[ "$status" = 0 ] && pass "Ctrl-C ends the demo with status 0 ($mode)" || fail "the demo ended with status $status ($mode)"
[ -n "$demo_dir" ] && [ ! -e "$demo_dir" ] && pass "its directory and key are removed" \
  || fail "the demo's directory '$demo_dir' is left"

# What a person sees, all of it in the one place, terminal or not.
console=$(cat "$out")
if [ "$mode" = terminal ]; then
  grep -qF 'make: ***' <<<"$console" && fail "make reported an error" || pass "make reported no error"
fi
grep -qxF "  $sender -i $demo_dir/demo-key reboot ::1" <<<"$console" \
  && pass "the banner shows the signed command with udp-powerd-send" || fail "the banner lacks the signed command"
grep -qF 'refused as 未签名的指令' <<<"$console" && pass "the banner shows an unsigned command refused" \
  || fail "the banner lacks the unsigned command"
grep -qF '(签名时间在本次启动后5秒内)' <<<"$console" && pass "the banner says signed commands wait 5 s" \
  || fail "the banner does not say that signed commands count only after 5 s"
[ "$(grep -cxF 'demo shutdown: shutdown -h now (the host would power off now; nothing was done)' <<<"$console")" = 2 ] \
  && pass "the plain stop from 127.0.0.1, and the tour's signed one, each reached the demo shutdown" \
  || fail "the plain stop and the tour's signed stop were not carried out once each"
grep -qE '^[0-9/]+ [0-9:]+ 签名指令已验证: 127\.0\.0\.1:[0-9]+: key SHA256:[^ ]+ "tour@test"$' <<<"$console" \
  && [ "${tour_status:-}" = 0 ] && grep -qE '^127\.0\.0\.1:8822 已执行: stop [0-9]+ 127\.0\.0\.1$' "$work/tour.out" \
  && pass "the tour: a stop signed with your own key, once it is bound to 127.0.0.1, is acted on and answered" \
  || fail "the tour's signed stop (status ${tour_status:-none}): $(cat "$work/tour.out" 2>/dev/null)"
grep -qE '^[0-9/]+ [0-9:]+ 未签名的指令: 127\.0\.0\.1:[0-9]+$' <<<"$console" \
  && pass "the tour: a plain stop from 127.0.0.1 is refused once a key is bound to it" \
  || fail "the tour: no refusal of a plain stop from 127.0.0.1 bound to a key"
grep -qE '^[0-9/]+ [0-9:]+ 未签名的指令: \[::1\]:[0-9]+$' <<<"$console" \
  && pass "the unsigned stop from ::1 was refused" || fail "no refusal of the unsigned stop from ::1"
grep -qE '^收到来自 \[::1\]:[0-9]+ 的指令: reboot [0-9]+ ::1$' <<<"$console" && grep -qxF 'demo: (udp-powerd-send exited 0)' <<<"$console" \
  && [ "$(grep -cxF 'demo shutdown: shutdown -r now (the host would restart now; nothing was done)' <<<"$console")" = 1 ] \
  && pass "the demo's signed reboot was acted on, and udp-powerd-send's output shown" \
  || fail "the demo's signed reboot was not acted on"
# Log entries only (a time stamp first): the banner names some refusals too.
refusals=$(grep -E '^[0-9/]+ [0-9:]+ (签名指令格式错误|签名验证失败|签名指令的目的地址不符|签名时间|签名早于本次启动|重放的签名指令)' <<<"$console" || true)
[ -z "$refusals" ] && pass "no signed command refused" || fail "refused: $refusals"
calls=$(cat "$guard_log")
[ -z "$calls" ] && pass "nothing called this host's systemctl or shutdown" || fail "host calls: $calls"

if [ "$failures" != 0 ]; then
  echo "the demo's output:"
  sed 's/^/  /' "$out"
fi
echo "demo: $passes passed, $failures failed"
[ "$failures" = 0 ]
