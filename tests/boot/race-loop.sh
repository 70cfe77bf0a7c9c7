# Race loop: many restarts and power-offs of the boot test's container under the shipped unit, each
# shutdown's own words recorded. Opt-in, never run by CI:
#
#   BOOT_LOOPS=25 bash tests/boot/boot-test.sh [DEB]
#
# boot-test.sh builds the package and the root file system as always, then sources this file in
# place of its four boots. The first boot installs the package, permits 127.0.0.1 and gives the
# service a drop-in whose PATH starts with capture-shutdown.sh, installed as
# /usr/local/libexec/boot-race/shutdown: it runs the real /usr/sbin/shutdown with the same
# arguments and records its standard output and error, exit status and times under
# /boot-test/race (ReadWritePaths in the same drop-in). The daemon is unchanged and still gives
# shutdown the null device. Then BOOT_LOOPS boots each get "reboot" and BOOT_LOOPS get "stop",
# in turn. At the end a table gives, per boot: the action, shutdown's exit status, the daemon's
# failure entry if any, the times from PID 1's "Stopping dbus.service" to the end of shutdown and
# to the entry, and what shutdown printed; then the counts. Every failure entry must be the known
# race (failure_entries in boot-test.sh) and every boot must end as asked. A boot takes about 1 s:
# BOOT_LOOPS=100 (201 boots) took 205 s.
# BOOT_LOOPS_ROOT=1 adds the root drop-in (User=root) to the service in every boot.
# KEEP=1 keeps the work directory, with the records in shared/race and the journal in root/.

case "$BOOT_LOOPS" in
  '' | *[!0-9]* | 0) echo "FAIL: BOOT_LOOPS must be a count from 1 to 200"; exit 1 ;;
esac
[ "$BOOT_LOOPS" -le 200 ] || { echo "FAIL: BOOT_LOOPS must be a count from 1 to 200"; exit 1; }

install -D -m 755 "$here/capture-shutdown.sh" "$root/usr/local/libexec/boot-race/shutdown"
mkdir -m 1777 "$mb/race"
[ "${BOOT_LOOPS_ROOT:-0}" = 1 ] && : >"$mb/race-as-root"

# race_boot PHASE WORD: one boot that ends on WORD from 127.0.0.1.
race_boot() {
  boot "$1"
  if await go; then
    send "$2"
    : >"$mb/done-go"
  fi
  if [ "$2" = reboot ]; then
    finish 133 "$1: \"reboot\" restarts the container"
  else
    finish 0 "$1: \"stop\" powers the container off"
  fi
}

race_boot race-setup reboot
phases=race-setup
for i in $(seq "$BOOT_LOOPS"); do
  race_boot "race-$i-a" reboot
  race_boot "race-$i-b" stop
  phases="$phases race-$i-a race-$i-b"
done

# The table. Boots in the journal are in the order they were booted, one per phase.
journal_dir=$root/var/log/journal
mapfile -t boot_ids < <(journalctl -D "$journal_dir" --list-boots -q 2>/dev/null | awk '{print $2}')
set -- $phases
[ "${#boot_ids[@]}" = $# ] && pass "journal: one boot per phase ($#)" \
  || fail "journal: ${#boot_ids[@]} boots for $# phases"
report=$work/race-report.txt
: >"$report"
echo "phase action status term entry-dbus(ms) end-dbus(ms) udp-stop-dbus(ms) entry | shutdown's stderr"
n=0
for b in "${boot_ids[@]}"; do
  phase=${1:-?}
  shift || true
  n=$((n + 1))
  rec=$mb/race/$phase
  times=$(cat "$rec.times" 2>/dev/null || true)
  status=$(sed -n 's/.* status=\([0-9]*\) .*/\1/p' <<<"$times")
  term=$(sed -n 's/.* term=\([0-9]*\)$/\1/p' <<<"$times")
  end=$(awk '$1 == "end" {print $2}' <<<"$times")
  err=$(tr '\n' '|' <"$rec.err" 2>/dev/null || true)
  out=$(tr '\n' '|' <"$rec.out" 2>/dev/null || true)
  journalctl -D "$journal_dir" -b "$b" -q -o short-unix --no-pager \
      _SYSTEMD_UNIT=udp-powerd.service + _PID=1 + _COMM=systemd-logind >"$work/race-journal-$n.txt" 2>/dev/null || true
  awk -v phase="$phase" -v status="${status:-none}" -v term="${term:-?}" -v end="${end:-0}" \
      -v err="$err" -v out="$out" '
    / systemd\[1\]: Stopping dbus\.service[ .]/ && action && !dbus { dbus = $1 }
    / systemd\[1\]: Stopping udp-powerd\.service[ .]/ && action && !udp { udp = $1 }
    / udp-powerd\[[0-9]+\]: 正在执行关机操作/ { action = "poweroff" }
    / udp-powerd\[[0-9]+\]: 正在执行重启操作/ { action = "reboot" }
    / udp-powerd\[[0-9]+\]: .*(关机失败|重启失败)/ { entry = $0; sub(/^[^ ]+ [^ ]+ udp-powerd\[[0-9]+\]: [^ ]+ [^ ]+ /, "", entry); at = $1 }
    function ms(t) { return (t && dbus) ? sprintf("%+.2f", (t - dbus) * 1000) : "-" }
    END {
      printf "%s %s %s %s %s %s %s %s | %s%s\n", phase, action ? action : "-", status, term, ms(at), ms(end), ms(udp),
        entry ? "\"" entry "\"" : "-", err, out != "" ? " stdout: " out : ""
    }' "$work/race-journal-$n.txt" | tee -a "$report"
done

# The counts.
awk '
  { key = $2; boots[key]++; st[key, $3]++; if ($0 ~ /"(关机失败|重启失败)/) entries[key]++ }
  END {
    for (k in boots)
      printf "%s: %d boots; shutdown exit status 0 in %d, 1 in %d, ended by SIGTERM (143) in %d; failure entry in %d\n",
        k, boots[k], st[k, 0], st[k, 1], st[k, 143], entries[k]
  }' "$report"
echo "what shutdown printed on standard error, and how often:"
cut -d'|' -f2- "$report" | sed 's/^ //' | sort | uniq -c | sort -rn

# Each failure entry comes from the recorded shutdown's own exit status 1, and is the known race.
# (No entry is not the converse: when PID 1 stops the unit, the daemon may be ended first.)
mismatch=$(awk '$0 ~ /"(关机失败|重启失败)/ && $3 != 1 {print $1}' "$report" | tr '\n' ' ')
[ -z "$mismatch" ] && pass "every failure entry follows a recorded exit status 1 of shutdown" \
  || fail "failure entry without a recorded exit status 1 in: $mismatch"
journal=$(journalctl -D "$journal_dir" -q -u udp-powerd -o cat --no-pager 2>&1 || true)
check_failure_entries "$journal"

calls=$(cat "$guard_log")
[ -z "$calls" ] && pass "nothing called this host's systemctl or shutdown" || fail "host calls: $calls"
echo "race loop took $(($(date +%s) - started)) s"
echo "race loop: $passes passed, $failures failed"
exit $((failures > 0))
