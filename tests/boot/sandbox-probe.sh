#!/bin/bash
# Runs in the booted container as the ExecStart of a twin of udp-powerd.service: the same unit,
# the same user and sandbox, only this program in place of the daemon. It tries what a
# compromised daemon would try and reports each result on standard output, which the unit sends
# to the journal; guest-driver.sh reads it there. The file system is read only in here, so the
# journal is the only way out.
#
# Every line starts with "probe: " so the driver can pick them out.
say() { printf 'probe: %s\n' "$*"; }

say "start"
say "uid=$(id -u) user=$(id -un 2>/dev/null)"
say "$(grep -E '^Cap(Eff|Prm|Bnd):' /proc/self/status | tr -s '\t\n' '  ')"
say "uid_map=$(tr -s ' \n' ' ' </proc/self/uid_map)"
# The options of the mount that holds /run, and whether a file can be made there. As a user
# other than root, "Permission denied" means the mount is writable (root could write); "Read-only
# file system" means it is not.
say "run-mount=$(findmnt -no OPTIONS -T /run)"
if err=$(touch /run/boot-test-probe 2>&1); then say "run-write=created"; else say "run-write=refused: $err"; fi

# Getting PID 1 to run something: a transient unit, and the start of an existing unit.
# --no-ask-password: nobody would be there to answer.
err=$(timeout 20 systemd-run --no-ask-password --unit=boot-test-escape touch /etc/escaped 2>&1)
say "systemd-run rc=$? $err"
err=$(timeout 20 systemctl --no-ask-password start boot-test-victim.service 2>&1)
say "systemctl-start rc=$? $err"
say "end"
