#!/usr/bin/env bash
# Demo test: make demo's script (demo/run) with the built programs, as a person would use it, in
# a network namespace of its own: a plain stop from 127.0.0.1 reaches the demo shutdown, an
# unsigned stop from ::1 (bound to the demo's key) is refused, the signed reboot that the demo
# sends itself once the daemon takes signed commands is acted on, and Ctrl-C (SIGINT to the
# demo's process group) ends it all and removes its directory and key.
#
# usage: demo-test.sh SOURCE_DIR DAEMON SENDER
# Root only (network and mount namespaces). This host's systemctl, shutdown, reboot, poweroff and
# halt are replaced, in the test's mount namespace only, by a program that records the call.
set -euo pipefail

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
  echo "skip: the demo test needs root and unshare (a network namespace of its own)"
  exit 0
fi
if [ -z "${UDP_POWERD_DEMO_GUARDED:-}" ]; then
  export UDP_POWERD_DEMO_GUARDED=1
  exec unshare --mount --net --propagation private -- "$BASH" "$0" "$@"
fi

source_dir=$(cd "${1:?usage: demo-test.sh SOURCE_DIR DAEMON SENDER}" && pwd)
daemon=${2:?usage: demo-test.sh SOURCE_DIR DAEMON SENDER}
sender=${3:?usage: demo-test.sh SOURCE_DIR DAEMON SENDER}
work=$(mktemp -d "${TMPDIR:-/tmp}/udp-powerd-demo.XXXXXX")
demo_pid=
guarded=
cleanup() {
  # Left running by a failed check: Ctrl-C first, so the demo removes its directory; then KILL.
  if [ -n "$demo_pid" ]; then
    kill -INT -- "-$demo_pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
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

# Job control: the demo runs in a process group of its own that does not ignore SIGINT, as in a
# terminal, and Ctrl-C is a SIGINT to that group.
set -m
out=$work/demo.out
"$source_dir/demo/run" "$daemon" "$sender" >"$out" 2>&1 </dev/null &
demo_pid=$!
set +m

# await TEXT: waits up to 30 s until the demo's output holds TEXT.
await() {
  for _ in $(seq 300); do
    grep -qF -- "$1" "$out" && return 0
    sleep 0.1
  done
  fail "the demo did not print \"$1\""
  return 1
}

if await '等待接收指令'; then
  printf stop >/dev/udp/127.0.0.1/8822
  printf stop >/dev/udp/::1/8822
  await '(udp-powerd-send exited' || true
  await 'shutdown -r now' || true
fi
demo_dir=$(sed -n 's|^  Permitted senders: 127\.0\.0\.1 and ::1 (\(.*\)/permitted-senders)\.$|\1|p' "$out")
[ -d "$demo_dir" ] && [ -f "$demo_dir/demo-key" ] && pass "the demo made its key in $demo_dir" \
  || fail "no demo key in '$demo_dir'"

kill -INT -- "-$demo_pid"
status=0
wait "$demo_pid" || status=$?
demo_pid=
[ "$status" = 130 ] && pass "Ctrl-C ends the demo (status 130)" || fail "the demo ended with status $status"
[ -n "$demo_dir" ] && [ ! -e "$demo_dir" ] && pass "its directory and key are removed" \
  || fail "the demo's directory '$demo_dir' is left"

# What a person sees. The demo shutdown's reports come from its file (there is no terminal here).
console=$(cat "$out")
grep -qxF "  $sender -i $demo_dir/demo-key reboot ::1" <<<"$console" \
  && pass "the banner shows the signed command with udp-powerd-send" || fail "the banner lacks the signed command"
grep -qF 'refused as 未签名的指令' <<<"$console" && pass "the banner shows an unsigned command refused" \
  || fail "the banner lacks the unsigned command"
grep -qF '(签名时间在本次启动后5秒内)' <<<"$console" && pass "the banner says signed commands wait 5 s" \
  || fail "the banner does not say that signed commands count only after 5 s"
[ "$(grep -cxF 'demo shutdown: shutdown -h now (the host would power off now; nothing was done)' <<<"$console")" = 1 ] \
  && pass "the plain stop from 127.0.0.1 reached the demo shutdown" || fail "the plain stop was not carried out once"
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
