#!/usr/bin/env bash
# Install test: a build configured for the /usr prefix, installed with cmake --install into a
# temporary DESTDIR, gives exactly the layout a Debian administrator expects, and the installed
# pieces agree with one another (unit -> daemon, daemon -> senders file, unit -> system user
# <- polkit rule).
#
# usage: install-layout.sh SOURCE_DIR
# Configures and builds the daemon alone in a temporary directory: the senders file's path is
# compiled in from the configured prefix, so a build for another prefix cannot show this layout.
set -euo pipefail

source_dir=$(cd "${1:?usage: install-layout.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/udp-powerd-install.XXXXXX")
daemon_pid=
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

build=$work/build
root=$work/root
if ! cmake -S "$source_dir" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"; echo "FAIL: configure"; exit 1
fi
if ! cmake --build "$build" --target udp-powerd udp-powerd-check udp-powerd-send -j 2 >"$work/build.log" 2>&1; then
  cat "$work/build.log"; echo "FAIL: build"; exit 1
fi
if ! DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1
fi

# The unit directory is systemd's own choice (Debian 12: /lib/systemd/system).
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
unitdir=${unitdir:-/lib/systemd/system}
# So is the sysusers.d directory (Debian 12: /usr/lib/sysusers.d).
sysusersdir=$(pkg-config --variable=sysusersdir systemd 2>/dev/null || true)
sysusersdir=${sysusersdir:-/usr/lib/sysusers.d}

expected=$(sort <<EOF
/etc/udp-powerd/permitted-senders 644
$unitdir/udp-powerd.service 644
$unitdir/udp-powerd.socket 644
$sysusersdir/udp-powerd.conf 644
/usr/bin/udp-powerd-send 755
/usr/sbin/udp-powerd 755
/usr/sbin/udp-powerd-check 755
/usr/share/doc/udp-powerd/LICENSE 644
/usr/share/doc/udp-powerd/README.md 644
/usr/share/man/man1/udp-powerd-send.1 644
/usr/share/man/man8/udp-powerd-check.8 644
/usr/share/man/man8/udp-powerd.8 644
/usr/share/polkit-1/rules.d/udp-powerd.rules 644
EOF
)
# Every file and link, with its permission bits: nothing more, nothing less, nothing else.
actual=$(cd "$root" && find . ! -type d -printf '/%P %m\n' | sort)
if [ "$actual" = "$expected" ]; then
  pass "layout"
else
  fail "layout differs (< expected, > installed):"
  diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' || true
fi
empty_dirs=$(cd "$root" && find . -type d -empty -printf '/%P\n')
[ -z "$empty_dirs" ] && pass "no empty directories" || fail "empty directories: $empty_dirs"

senders=$root/etc/udp-powerd/permitted-senders
unit=$root$unitdir/udp-powerd.service
daemon=$root/usr/sbin/udp-powerd

# The example lists nobody: every line is blank or a comment.
if [ -f "$senders" ]; then
  entries=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$senders" | grep -c . || true)
  [ "$entries" = 0 ] && pass "senders file permits nobody" || fail "senders file has $entries entries"
fi

# The unit starts the daemon where it was installed.
if [ -f "$unit" ]; then
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$exec_start" = /usr/sbin/udp-powerd ] && pass "unit ExecStart=$exec_start" \
    || fail "unit ExecStart is '$exec_start', expected /usr/sbin/udp-powerd"
fi

# The unit runs as the user that the sysusers.d file creates and the polkit rule names.
sysusers=$root$sysusersdir/udp-powerd.conf
rules=$root/usr/share/polkit-1/rules.d/udp-powerd.rules
if [ -f "$unit" ] && [ -f "$sysusers" ] && [ -f "$rules" ]; then
  unit_user=$(sed -n 's/^User=//p' "$unit")
  unit_group=$(sed -n 's/^Group=//p' "$unit")
  sysusers_user=$(awk '$1 == "u" {print $2}' "$sysusers")
  [ "$unit_user" = udp-powerd ] && [ "$unit_group" = udp-powerd ] && [ "$sysusers_user" = udp-powerd ] \
    && pass "unit User=/Group= and sysusers.d name udp-powerd" \
    || fail "unit User=$unit_user Group=$unit_group, sysusers.d user $sysusers_user"
  grep -qF 'subject.user == "udp-powerd"' "$rules" && pass "polkit rule names udp-powerd" \
    || fail "polkit rule does not name udp-powerd"
fi

# The daemon reads the senders file from where it was installed.
if [ -f "$daemon" ]; then
  grep -qaF /etc/udp-powerd/permitted-senders "$daemon" && pass "daemon reads /etc/udp-powerd/permitted-senders" \
    || fail "daemon does not name /etc/udp-powerd/permitted-senders"
fi

# The installed checker reads the daemon's own path and takes the shipped file, as the daemon
# does (as root: the file is then root's, as the package installs it).
checker=$root/usr/sbin/udp-powerd-check
if [ -f "$checker" ]; then
  grep -qaF /etc/udp-powerd/permitted-senders "$checker" && pass "checker reads /etc/udp-powerd/permitted-senders" \
    || fail "checker does not name /etc/udp-powerd/permitted-senders"
  if [ "$(id -u)" = 0 ] && [ -f "$senders" ]; then
    out=$(env -i "$checker" "$senders" 2>&1) && [ "$out" = "授权发送方文件可用: $senders: 0 个条目, 0 个密钥" ] \
      && pass "installed checker takes the shipped senders file" || fail "installed checker: $out"
  fi
fi

# The shipped file parses: the installed daemon starts with it (a bad line would be fatal).
# It runs in a network namespace of its own, so port 8822 of the host is never touched (not
# root: inside a user namespace where this user is root), with a PATH holding only a fake
# shutdown that is never called.
private_network=(unshare --net)
[ "$(id -u)" = 0 ] || private_network=(unshare --user --map-root-user --net)
if ! command -v unshare >/dev/null; then
  echo "skip: starting the installed daemon with the shipped senders file needs unshare (util-linux)"
elif ! why=$("${private_network[@]}" true 2>&1); then
  echo "skip: starting the installed daemon with the shipped senders file needs a network namespace: $why"
elif [ -f "$daemon" ] && [ -f "$senders" ]; then
  mkdir "$work/fakebin"
  printf '#!/bin/sh\nexit 0\n' >"$work/fakebin/shutdown"
  chmod +x "$work/fakebin/shutdown"
  "${private_network[@]}" sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh \
    env -i PATH="$work/fakebin" UDP_POWERD_SENDERS_FILE="$senders" "$daemon" \
    >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon_pid=$!
  for _ in $(seq 50); do  # at most 5 s
    grep -q '等待接收指令' "$work/daemon.out" 2>/dev/null && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^UDP服务已启动，监听端口: 8822$' "$work/daemon.out" && [ ! -s "$work/daemon.err" ]; then
    pass "installed daemon starts with the shipped senders file"
  else
    fail "installed daemon did not start with the shipped senders file:"
    cat "$work/daemon.out" "$work/daemon.err"
  fi
  kill "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
fi

# A later install keeps the administrator's list.
if [ -f "$senders" ]; then
  echo 192.0.2.10 >>"$senders"
  if DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/reinstall.log" 2>&1 \
    && [ "$(tail -n 1 "$senders")" = 192.0.2.10 ]; then
    pass "a second install keeps an edited senders file"
  else
    fail "a second install replaced the edited senders file"; cat "$work/reinstall.log"
  fi
fi

# A workstation's install: the sender's component alone is the sender and its page, nothing of
# the daemon's.
send_root=$work/send-root
if DESTDIR=$send_root cmake --install "$build" --prefix /usr --component udp-powerd-send >"$work/send-install.log" 2>&1; then
  sender_files=$(cd "$send_root" && find . ! -type d -printf '/%P %m\n' | sort | tr '\n' ' ')
  [ "$sender_files" = "/usr/bin/udp-powerd-send 755 /usr/share/man/man1/udp-powerd-send.1 644 " ] \
    && pass "--component udp-powerd-send: the sender and its page alone" \
    || fail "--component udp-powerd-send installs: $sender_files"
else
  fail "cmake --install --component udp-powerd-send"; cat "$work/send-install.log"
fi

echo "install: $passes passed, $failures failed"
[ "$failures" = 0 ]
