# Sourced by the tests that run scripts as root (the boot test, the demo test): this host's
# systemctl, and so shutdown, reboot, poweroff and halt (links to it or programs of their own),
# replaced by a recorder that fails, in the caller's mount namespace only. The caller must have
# entered a mount namespace of its own (unshare --mount --propagation private) first.
#
# guard_host_power WORK WHO: the recorder in WORK/refuse, its record in WORK/host-power-calls.log
# ($guard_log), every file it covers in $guarded; WHO names the test in what it says when run.
guard_host_power() {
  local work=$1 who=$2 name dir target
  guard_log=$work/host-power-calls.log
  : >"$guard_log"
  printf '#!/bin/sh\necho "$0 $*" >>"%s"\necho "%s: $0 is not run on this host" >&2\nexit 1\n' \
    "$guard_log" "$who" >"$work/refuse"
  chmod 755 "$work/refuse"
  guarded=
  for name in systemctl shutdown reboot poweroff halt; do
    for dir in /usr/bin /usr/sbin /bin /sbin; do
      [ -e "$dir/$name" ] || continue
      target=$(readlink -f "$dir/$name")
      case " $guarded " in *" $target "*) continue ;; esac
      mount --bind "$work/refuse" "$target"
      guarded="$guarded $target"
    done
  done
}
