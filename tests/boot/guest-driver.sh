#!/bin/bash
# Runs inside the booted container, as the unit boot-test-driver.service, once per boot. It does
# the part of the boot test that belongs inside: installing the package, reading the service's
# state, building the sandbox twin. What must come from outside (a datagram, the container
# going down) it asks of boot-test.sh through files in the shared directory /boot-test:
# "await-NAME" asks, "done-NAME" answers. Results go to /boot-test/checks-PHASE as "ok: ..." or
# "FAIL: ..." lines, details to /boot-test/*.txt. Every wait is bounded.
set -u
mb=/boot-test
phase=$(cat "$mb/phase")
out=$mb/checks-$phase
export SYSTEMD_PAGER= SYSTEMD_COLORS=0 LC_ALL=C.UTF-8

ok() { echo "ok: $*" >>"$out"; }
fail() { echo "FAIL: $*" >>"$out"; }
note() { echo "  $*" >>"$out"; }
# check DESCRIPTION COMMAND...: one counted line for the command's success.
check() { local d=$1; shift; if "$@"; then ok "$d"; else fail "$d"; fi; }

# Asks the host for NAME and waits up to 60 s for its answer. The last request of a boot says
# first that the driver is done (after the request, which the host looks for first), since the
# host's answer ends the boot.
await() {
  : >"$mb/await-$1"
  [ "${2:-}" = last ] && : >"$mb/finished-$phase"
  for _ in $(seq 600); do
    [ -e "$mb/done-$1" ] && return 0
    sleep 0.1
  done
  fail "no answer from the host to $1"
  return 1
}

# Waits up to 20 s for udp-powerd to be active.
wait_active() {
  for _ in $(seq 200); do
    [ "$(systemctl is-active udp-powerd)" = active ] && return 0
    sleep 0.1
  done
  return 1
}

main_pid() { systemctl show -p MainPID --value udp-powerd; }

# Waits up to 20 s for TEXT in this boot's journal of UNIT.
wait_journal() {
  for _ in $(seq 200); do
    journalctl -b -q -u "$1" -o cat --all | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  return 1
}

# The service's identity as the kernel has it: Uid and CapEff of its main process.
identity() {
  local pid status
  pid=$(main_pid)
  status=$(cat "/proc/$pid/status" 2>/dev/null)
  uid=$(awk '$1 == "Uid:" {print $2, $3, $4, $5}' <<<"$status")
  capeff=$(awk '$1 == "CapEff:" {print $2}' <<<"$status")
  note "MainPID $pid: Uid $uid, CapEff $capeff"
}

port_bound() { [ -n "$(ss -Hlun 'sport = :8822')" ]; }

install_phase() {
  check "dpkg -i installs the package (Depends met by the booted system)" \
    timeout 300 dpkg -i "$mb/udp-powerd.deb" >"$mb/dpkg.txt" 2>&1
  check "shutdown is systemctl here" [ "$(readlink -f /usr/sbin/shutdown)" = /usr/bin/systemctl ]

  local pw want_uid
  pw=$(getent passwd udp-powerd)
  note "passwd: $pw"
  want_uid=$(cut -d: -f3 <<<"$pw")
  check "system user udp-powerd: home /nonexistent, shell /usr/sbin/nologin, uid below 1000" \
    test -n "$want_uid" -a "$(cut -d: -f6,7 <<<"$pw")" = /nonexistent:/usr/sbin/nologin -a "${want_uid:-1000}" -lt 1000
  check "group udp-powerd is its primary group" \
    test "$(getent group udp-powerd | cut -d: -f3)" = "$(cut -d: -f4 <<<"$pw")"
  local rules=/usr/share/polkit-1/rules.d
  note "$rules: $(stat -c '%U:%G %a' "$rules"); udp-powerd.rules: $(stat -c '%U:%G %a' "$rules/udp-powerd.rules")"
  check "polkit's rules directory stays polkitd:root 0700, the rule root:root 0644" \
    test "$(stat -c '%U:%G %a' "$rules")/$(stat -c '%U:%G %a' "$rules/udp-powerd.rules")" = "polkitd:root 700/root:root 644"
  check "senders file root:root 0644" \
    test "$(stat -c '%U:%G %a' /etc/udp-powerd/permitted-senders)" = "root:root 644"

  check "the service is active after installation" wait_active
  identity
  check "it runs as udp-powerd (uid $want_uid) with CapEff 0" \
    test "$uid" = "$want_uid $want_uid $want_uid $want_uid" -a "$capeff" = 0000000000000000
  check "Type=notify" test "$(systemctl show -p Type --value udp-powerd)" = notify
  check "journal: started on port 8822" wait_journal udp-powerd "UDP服务已启动，监听端口: 8822"
  # The port is the socket unit's: enabled with the service, held by PID 1, passed to the daemon.
  check "udp-powerd.socket is enabled and active" \
    test "$(systemctl is-enabled udp-powerd.socket)/$(systemctl is-active udp-powerd.socket)" = enabled/active
  note "udp-powerd.socket Listen: $(systemctl show -p Listen --value udp-powerd.socket)"
  check "udp-powerd.socket listens on [::]:8822, dual-stack" \
    test "$(systemctl show -p Listen --value udp-powerd.socket)/$(systemctl show -p BindIPv6Only --value udp-powerd.socket)" = \
    "[::]:8822 (Datagram)/both"
  note "port 8822: $(ss -Hlunp 'sport = :8822' | tr -s ' ')"
  check "one socket on 8822, shared by PID 1 and the daemon (its descriptor 3)" \
    test "$(ss -Hlun 'sport = :8822' | wc -l)/$(readlink "/proc/$(main_pid)/fd/3" | cut -c1-7)" = 1/socket: -a \
    -n "$(ss -Hlunp 'sport = :8822' | grep -F '"systemd",pid=1,' | grep -F '"udp-powerd",pid=')"
  check "no other user can take 8822 while the daemon runs (port-grabber: every way refused)" \
    sh -c "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/local/libexec/boot-test/port-grabber once >$mb/grabber-running.txt; [ \$? = 1 ] && ! grep -q '^got' $mb/grabber-running.txt"

  # A sender not yet permitted: shown, logged, ignored.
  local pid
  pid=$(main_pid)
  await refused
  check "journal: the refused sender 127.0.0.1 is logged" wait_journal udp-powerd "未授权的发送方: 127.0.0.1"
  check "journal: its datagram is shown" wait_journal udp-powerd "的指令: stop"
  check "it is ignored: still active, same process, no notice" \
    test "$(systemctl is-active udp-powerd)/$(main_pid)" = "active/$pid" -a \
    -z "$(journalctl -b -q -u udp-powerd -o cat | grep -F 正在执行)"
  # What journalctl makes of a line feed and control bytes in a datagram (for the docs).
  wait_journal udp-powerd "fake line" >/dev/null
  journalctl -b -q -u udp-powerd --no-pager >"$mb/journal-default.txt"
  journalctl -b -q -u udp-powerd --no-pager --all >"$mb/journal-all.txt"
  journalctl -b -q -u udp-powerd --no-pager -o cat >"$mb/journal-cat.txt"
  journalctl -b -q -u udp-powerd --no-pager -o cat --all >"$mb/journal-cat-all.txt"
  journalctl -b -q -u udp-powerd --no-pager -o json >"$mb/journal-json.txt"
  # The same as a terminal gets them (script gives journalctl one).
  script -qec "journalctl -b -q -u udp-powerd --no-pager" /dev/null >"$mb/journal-tty-default.txt"
  script -qec "journalctl -b -q -u udp-powerd --no-pager -o cat" /dev/null >"$mb/journal-tty-cat.txt"
  script -qec "journalctl -b -q -u udp-powerd --no-pager --all" /dev/null >"$mb/journal-tty-all.txt"

  # Death by SIGHUP counts as a clean exit; Restart=always starts it again after 5 s.
  kill -HUP "$pid"
  local restarted=1
  for _ in $(seq 150); do
    [ "$(systemctl is-active udp-powerd)" = active ] && [ "$(main_pid)" != "$pid" ] && { restarted=0; break; }
    sleep 0.1
  done
  check "killed by SIGHUP, it is started again" test "$restarted" = 0

  # Stopped, the service leaves the port to PID 1; stopped with its socket, the port is free, and
  # a port taken by another is a failed start (of the socket unit, which the service requires).
  timeout 60 systemctl stop udp-powerd
  check "systemctl stop stops it (Restart=always does not bring it back)" \
    sh -c 'sleep 6; [ "$(systemctl is-active udp-powerd)" = inactive ]'
  check "the port stays held by PID 1 (udp-powerd.socket) while the service is stopped" \
    test "$(systemctl is-active udp-powerd.socket)" = active -a -n "$(ss -Hlunp 'sport = :8822' | grep -F '"systemd",pid=1,')"
  timeout 60 systemctl stop udp-powerd.socket
  check "stopped with its socket, the port is free: port-grabber, as nobody, gets it every way" \
    sh -c "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/local/libexec/boot-test/port-grabber once >$mb/grabber-free.txt"
  /usr/local/libexec/boot-test/port-grabber hold >"$mb/holder.txt" 2>&1 &
  local holder=$!
  for _ in $(seq 50); do port_bound && break; sleep 0.1; done
  note "port 8822 held: $(ss -Hlunp 'sport = :8822' | tr -s ' ')"
  local rc=0
  timeout 60 systemctl start udp-powerd 2>"$mb/start-taken.txt" || rc=$?
  note "systemctl start with the port taken: exit status $rc: $(tr '\n' ' ' <"$mb/start-taken.txt")"
  check "systemctl start reports a failed start when port 8822 is taken" test "$rc" != 0 -a "$rc" != 124
  check "the socket unit failed to bind, and the daemon was never started" \
    test "$(systemctl is-active udp-powerd.socket)/$(systemctl is-active udp-powerd)" = failed/inactive
  kill "$holder"; wait "$holder" 2>/dev/null
  timeout 60 systemctl reset-failed udp-powerd.socket
  # A holder that set SO_REUSEADDR, as nc does for -l, is shared with instead: systemd sets it too.
  nc -d -u -l 8822 </dev/null >/dev/null 2>&1 &
  holder=$!
  for _ in $(seq 50); do port_bound && break; sleep 0.1; done
  rc=0
  timeout 60 systemctl start udp-powerd.socket || rc=$?
  note "port 8822 with nc holding it and the socket started: $(ss -Hlunp 'sport = :8822' | tr -s ' ' | tr '\n' '|')"
  check "a holder with SO_REUSEADDR (nc -l) does not fail the socket unit: the two share the port" \
    test "$rc" = 0 -a "$(ss -Hlun 'sport = :8822' | wc -l)" = 2
  timeout 60 systemctl stop udp-powerd.socket
  kill "$holder"; wait "$holder" 2>/dev/null
  rc=0
  timeout 60 systemctl restart udp-powerd || rc=$?
  check "with the port free, systemctl restart succeeds and returns with 8822 bound" \
    test "$rc" = 0 -a -n "$(ss -Hlun 'sport = :8822')" -a "$(systemctl is-active udp-powerd.socket)" = active

  # The sandbox twin: the unit exactly as systemd has it, with only ExecStart replaced.
  systemctl cat udp-powerd >"$mb/unit-cat.txt"
  twin_probe boot-test-twin "$mb/unit-cat.txt" "$want_uid"

  # The same without ReadOnlyPaths=/run: shows what that line is for.
  grep -vx 'ReadOnlyPaths=/run' "$mb/unit-cat.txt" >/tmp/unit-no-ro-run.txt
  run_probe boot-test-twin-rw /tmp/unit-no-ro-run.txt probe-rw
  check "without ReadOnlyPaths=/run the sandbox's /run is a writable mount" \
    grep -qE '^probe: run-mount=rw' "$mb/probe-rw.txt"

  # Permit 127.0.0.1 and have the host send "reboot".
  echo 127.0.0.1 >>/etc/udp-powerd/permitted-senders
  timeout 60 systemctl restart udp-powerd
  check "restarted with 127.0.0.1 permitted" wait_active
  await reboot last
}

# run_probe UNIT CAT_FILE NAME: installs UNIT from the unit text with ExecStart replaced by the
# probe, runs it once, copies the probe's lines to /boot-test/NAME.txt.
run_probe() {
  local unit=$1 cat=$2 name=$3
  local execs
  execs=$(grep -c '^ExecStart=' "$cat")
  sed 's|^ExecStart=.*|ExecStart=/usr/local/libexec/boot-test/sandbox-probe|' "$cat" \
    >"/etc/systemd/system/$unit.service"
  diff "$cat" "/etc/systemd/system/$unit.service" >"$mb/$name-diff.txt"
  timeout 60 systemctl daemon-reload
  # The probe sends no READY=1, so the start is not waited for.
  timeout 60 systemctl start --no-block "$unit"
  wait_journal "$unit" "probe: end" || note "$unit: no end line"
  timeout 60 systemctl stop "$unit"
  journalctl -b -q -u "$unit" -o cat | grep '^probe: ' | awk '!seen[$0]++' >"$mb/$name.txt"
  [ "$execs" = 1 ]
}

twin_probe() {
  local unit=$1 cat=$2 want_uid=$3 p=$mb/probe.txt
  check "twin unit: one line changed from systemctl cat udp-powerd (ExecStart)" run_probe "$unit" "$cat" probe
  note "$(sed 's/^/  /' "$p")"
  check "probe runs as udp-powerd with CapEff 0" \
    grep -qE "^probe: uid=$want_uid user=udp-powerd\$" "$p"
  grep -q 'CapEff: 0000000000000000' "$p" || fail "probe CapEff not 0"
  check "/run is read-only in the sandbox (mounted ro; creating a file fails)" \
    grep -qE '^probe: run-mount=ro(,|$)' "$p"
  check "creating /run/boot-test-probe fails with Read-only file system" \
    grep -qE '^probe: run-write=refused: .*Read-only file system' "$p"
  check "systemd-run is refused: Interactive authentication required" \
    grep -qE '^probe: systemd-run rc=[1-9].*Interactive authentication required' "$p"
  check "systemctl start of another unit is refused: Interactive authentication required" \
    grep -qE '^probe: systemctl-start rc=[1-9].*Interactive authentication required' "$p"
  check "/etc/escaped does not exist and the other unit never ran" \
    test ! -e /etc/escaped -a ! -e /etc/escaped-victim -a \
    "$(systemctl show -p ExecMainStartTimestampMonotonic --value boot-test-victim)" = 0
}

# logind's answer to METHOD (CanPowerOff, CanReboot) for user udp-powerd, asked the way the
# manual page's troubleshooting does: from a transient service, powering nothing off.
can() {
  timeout 30 systemd-run --uid=udp-powerd --pipe --wait --collect --quiet \
    busctl call org.freedesktop.login1 /org/freedesktop/login1 org.freedesktop.login1.Manager "$1" \
    </dev/null 2>&1
}

# Waits up to 15 s for logind's answer to METHOD to be ANSWER (polkit re-reads its rules when
# a file changes).
can_becomes() {
  for _ in $(seq 30); do
    [ "$(can "$1")" = "$2" ] && return 0
    sleep 0.5
  done
  note "$1: $(can "$1")"
  return 1
}

after_reboot_phase() {
  check "after the reboot the service is active again" wait_active
  identity
  check "still udp-powerd with CapEff 0" \
    test "$uid" = "$(id -u udp-powerd) $(id -u udp-powerd) $(id -u udp-powerd) $(id -u udp-powerd)" -a "$capeff" = 0000000000000000

  # The troubleshooting check: "yes" with the rule, "challenge" without it.
  local rule=/usr/share/polkit-1/rules.d/udp-powerd.rules
  check 'troubleshooting: CanPowerOff for udp-powerd is s "yes" with the rule' can_becomes CanPowerOff 's "yes"'
  check 'troubleshooting: CanReboot for udp-powerd is s "yes" with the rule' can_becomes CanReboot 's "yes"'
  mv "$rule" /root/udp-powerd.rules
  check 'troubleshooting: CanPowerOff is s "challenge" without the rule' can_becomes CanPowerOff 's "challenge"'
  mv /root/udp-powerd.rules "$rule"
  check 'troubleshooting: s "yes" again once the rule is back' can_becomes CanPowerOff 's "yes"'
  await stop last
}

root_dropin_phase() {
  check "the service is active" wait_active
  # The drop-in made the way an administrator would, with systemctl edit, on a terminal as an
  # administrator has one (script's); the "editor" writes the exact text.
  timeout 60 script -qec "SYSTEMD_EDITOR='cp $mb/root-dropin.conf' systemctl edit udp-powerd" /dev/null \
    >"$mb/edit.txt" 2>&1
  # It keeps the text without the last line feed.
  check "systemctl edit wrote exactly the drop-in" \
    test "$(cat "$mb/root-dropin.conf")" = "$(cat /etc/systemd/system/udp-powerd.service.d/override.conf)"
  timeout 60 systemctl restart udp-powerd
  check "with the drop-in the service is active" wait_active
  identity
  check "it runs as root (uid 0) with CapEff 0" test "$uid" = "0 0 0 0" -a "$capeff" = 0000000000000000
  await stop-root last
}

signed_phase() {
  check "the service is active" wait_active
  # Back to the unit as shipped (systemctl revert undoes what systemctl edit did): signed commands
  # are to work under its user and sandbox, where the daemon verifies them.
  timeout 60 systemctl revert udp-powerd >"$mb/revert.txt" 2>&1
  check "systemctl revert removed the root drop-in" \
    test ! -e /etc/systemd/system/udp-powerd.service.d/override.conf

  # 127.0.0.1 bound to the host's key, in place of its plain line (which would add nothing beside
  # the keyed one, but is removed so the file says what is meant: from 127.0.0.1, signed only).
  local senders=/etc/udp-powerd/permitted-senders
  sed -i '/^[[:space:]]*127\.0\.0\.1[[:space:]]*$/d' "$senders"
  cat "$mb/senders-keyed" >>"$senders"
  note "senders file: $(grep -v '^#' "$senders" | grep -v '^[[:space:]]*$' | cut -c1-60 | tr '\n' '|')"
  check "senders file: 127.0.0.1 only with the key, still root:root 0644" \
    test "$(grep -c '^127\.0\.0\.1[[:space:]]' "$senders")/$(grep -cx '[[:space:]]*127\.0\.0\.1[[:space:]]*' "$senders")" = 1/0 -a \
    "$(stat -c '%U:%G %a' "$senders")" = "root:root 644"
  timeout 60 systemctl restart udp-powerd
  check "restarted with the key for 127.0.0.1" wait_active
  identity
  check "it runs as udp-powerd again with CapEff 0" \
    test "$uid" = "$(id -u udp-powerd) $(id -u udp-powerd) $(id -u udp-powerd) $(id -u udp-powerd)" -a "$capeff" = 0000000000000000

  # An unsigned "stop" from the keyed address: logged as unsigned, and nothing else happens.
  local pid
  pid=$(main_pid)
  await unsigned
  check "journal: the unsigned stop from 127.0.0.1 is refused as unsigned" \
    wait_journal udp-powerd "未签名的指令: 127.0.0.1:"
  check "it is not acted on: still active, same process, no notice" \
    test "$(systemctl is-active udp-powerd)/$(main_pid)" = "active/$pid" -a \
    -z "$(journalctl -b -q -u udp-powerd -o cat | grep -F 正在执行)"
  # The signed "stop" ends this boot; the host checks the rest in the journal afterwards. A run
  # takes only commands signed more than 5 s after its start, and the host signs as it sends.
  local since
  since=$(($(date +%s) - $(date -d "$(systemctl show -P ActiveEnterTimestamp udp-powerd)" +%s)))
  [ "$since" -gt 6 ] || sleep $((7 - since))
  await signed last
}

# The race loop (race-loop.sh, not part of the boot test): the package installed, 127.0.0.1
# permitted, and the service's PATH led through the recording shutdown; then each boot only
# waits for the service and asks for the command.
race_setup_phase() {
  check "dpkg -i installs the package" timeout 300 dpkg -i "$mb/udp-powerd.deb" >"$mb/dpkg.txt" 2>&1
  echo 127.0.0.1 >>/etc/udp-powerd/permitted-senders
  mkdir -p /etc/systemd/system/udp-powerd.service.d
  printf '%s\n' '[Service]' \
    'Environment=PATH=/usr/local/libexec/boot-race:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin' \
    'ReadWritePaths=/boot-test/race' >/etc/systemd/system/udp-powerd.service.d/race-capture.conf
  # BOOT_LOOPS_ROOT=1 on the host: the same loop with the root drop-in.
  [ -e "$mb/race-as-root" ] && cp "$mb/root-dropin.conf" /etc/systemd/system/udp-powerd.service.d/race-root.conf
  timeout 60 systemctl daemon-reload
  timeout 60 systemctl restart udp-powerd
  race_phase
}

race_phase() {
  check "the service is active" wait_active
  check "its PATH starts with the recording shutdown's directory" \
    grep -q 'PATH=/usr/local/libexec/boot-race:' <<<"$(systemctl show -p Environment --value udp-powerd)"
  identity
  await go last
}

# After the signed boot: the shipped unit, 127.0.0.1 bound to the key. Under the unit's sandbox
# the list follows its file: a line added is read again by the same process. Then the host floods
# the service with badly signed datagrams and sends a signed "stop"; it checks the journal's
# priorities afterwards.
flood_phase() {
  check "the service is active" wait_active
  local pid
  pid=$(main_pid)
  echo 127.0.0.2 >>/etc/udp-powerd/permitted-senders
  check "journal: the edited senders file is read again, without a restart" \
    wait_journal udp-powerd "已重新读取授权发送方: /etc/udp-powerd/permitted-senders"
  check "the same process serves on" test "$(systemctl is-active udp-powerd)/$(main_pid)" = "active/$pid"
  # Signed commands count only from 5 s after the daemon's start on.
  sleep 7
  await flood
  await signed last
}

# After the flood boot: 127.0.0.1 bound to the key, 127.0.0.2 plain. A local user's port-grabber
# tries to take 8822 every way, in a loop, from before a restart to the end of the boot. The
# restart is made slow (ExecStartPre=sleep 3), so that the host's two signed "stop"s and a plain
# "stop" from 127.0.0.2 wait in the socket's queue while no daemon runs; the new run reads them:
# the signed ones dated before its start and within its first 5 s are refused, the plain one
# powers the container off. The host checks the journal and the grabber's lines afterwards.
socket_phase() {
  check "the service is active" wait_active
  mkdir -p /etc/systemd/system/udp-powerd.service.d
  printf '[Service]\nExecStartPre=/bin/sleep 3\n' >/etc/systemd/system/udp-powerd.service.d/slow-start.conf
  timeout 60 systemctl daemon-reload
  setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/local/libexec/boot-test/port-grabber loop 120 \
    >"$mb/grabber-restart.txt" 2>&1 &
  for _ in $(seq 50); do grep -q '^started$' "$mb/grabber-restart.txt" && break; sleep 0.1; done
  local old
  old=$(main_pid)
  timeout 60 systemctl restart --no-block udp-powerd
  local waiting=1
  for _ in $(seq 100); do
    [ "$(systemctl show -p SubState --value udp-powerd)" = start-pre ] && { waiting=0; break; }
    sleep 0.1
  done
  check "restarting: the service waits in ExecStartPre, the old daemon gone" \
    test "$waiting" = 0 -a ! -e "/proc/$old" -a "$(systemctl show -p MainPID --value udp-powerd)" = 0
  check "meanwhile PID 1 alone holds 8822" \
    test -n "$(ss -Hlunp 'sport = :8822' | grep -F '"systemd",pid=1,')" -a -z "$(ss -Hlunp 'sport = :8822' | grep -F udp-powerd)"
  await queued-signed
  printf stop | timeout 5 nc -u -w1 -s 127.0.0.2 127.0.0.1 8822
  note "port 8822 with the datagrams queued: $(ss -Hlun 'sport = :8822' | tr -s ' ')"
  check "the three datagrams wait in the socket's queue, the service still starting" \
    test "$(ss -Hlun 'sport = :8822' | awk '{print $2; exit}')" -gt 0 -a \
    "$(systemctl show -p SubState --value udp-powerd)" = start-pre
  await restarting last
  # The boot ends when the daemon is back and acts on the plain "stop"; until then this unit's
  # processes, the grabber among them, live on (they end with the driver's main process).
  sleep 60
}

case "$phase" in
  install) install_phase ;;
  race-setup) race_setup_phase ;;
  race-*) race_phase ;;
  after-reboot) after_reboot_phase ;;
  root-dropin) root_dropin_phase ;;
  signed) signed_phase ;;
  flood) flood_phase ;;
  socket) socket_phase ;;
  *) fail "unknown phase $phase"; : >"$mb/finished-$phase" ;;
esac
