#!/bin/sh
# Race loop only (race-loop.sh): stands in for shutdown on udp-powerd's PATH inside the container,
# runs the real /usr/sbin/shutdown with the same arguments and streams, and records in
# /boot-test/race/PHASE.* its standard output and error, exit status and wall-clock times; then
# exits as the real one did.
dir=/boot-test/race
phase=$(cat /boot-test/phase 2>/dev/null || echo unknown)
# Stopping udp-powerd.service sends SIGTERM to the whole unit, this shell included: it is noted
# and the record still written. A trapped signal is default again in the child, so the real
# shutdown meets SIGTERM as it would without this wrapper.
term=0
trap 'term=1' TERM
echo "start $(date +%s.%N) $*" >"$dir/$phase.times"
# In a subshell that execs it, so that what the shell itself says of a killed child ("Terminated")
# is not taken for the utility's words.
(exec /usr/sbin/shutdown "$@") >"$dir/$phase.out" 2>"$dir/$phase.err"
status=$?
# date ignores SIGTERM: it comes to the whole unit, this date included, as shutdown ends.
end=$(trap '' TERM; date +%s.%N)
echo "end $end status=$status term=$term" >>"$dir/$phase.times"
if [ "$status" -gt 128 ]; then
  # Ended by a signal: end the same way, so the daemon sees what it would have seen.
  trap - TERM
  kill -s "$(kill -l "$status")" $$
fi
exit "$status"
