#!/usr/bin/env bash
# Packaging test: builds the two Debian packages from a copy of the tree and checks what an
# administrator gets from udp-powerd (the files, the conffile, the dependencies, the maintainer
# scripts that create the system user and enable and start the service, the polkit rule, the
# systemd unit and the manual page) and what an operator gets from udp-powerd-send (the sender
# and its page, openssh-client, no maintainer script), lintian on both, and then each installed
# alone into a fresh minimal Debian 12: what it pulls in, the users it creates, the units it asks
# to start. tests/boot/boot-test.sh installs the daemon's package on a booted Debian 12 and
# watches it work.
#
# usage: tests/package/package-test.sh [SOURCE_DIR]
# Needs: dpkg-dev, debhelper, cmake, g++, lintian, systemd, groff-base, man-db (mandoc and
# devscripts' hardening-check are used when present); for the fresh roots root, mmdebstrap,
# unshare and Debian's archive as apt is configured here (the root is cached under
# /var/cache/udp-powerd-package, keyed by its recipe). The build runs in a temporary directory,
# since dpkg-buildpackage writes the packages into the parent of the tree; set KEEP=1 to keep it.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "${1:-$here/../..}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/udp-powerd-package.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
  trap 'echo "kept: $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# --- The build, from a copy: the files git knows or would add, or the tree without build output.
tree=$work/udp-powerd
mkdir "$tree"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source_dir" && git ls-files -z -co --exclude-standard) |
    while IFS= read -r -d '' f; do [ -e "$source_dir/$f" ] && printf '%s\0' "$f"; done |
    tar -C "$source_dir" --null -T - -cf - | tar -C "$tree" -xf -
  in_git=1
else
  tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
  in_git=0
fi
(cd "$tree" && find . | sort) >"$work/before.txt"

echo "building the package (log: $work/build.log)"
if ! (cd "$tree" && dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  echo "FAIL: dpkg-buildpackage"
  exit 1
fi
version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=$work/udp-powerd_${version}_${arch}.deb
send_deb=$work/udp-powerd-send_${version}_${arch}.deb
for d in "$deb" "$send_deb"; do
  [ -f "$d" ] || { echo "FAIL: no $d"; ls "$work"; exit 1; }
  echo "package: $(basename "$d"), $(stat -c %s "$d") bytes"
done

# What the build left in the tree must all be ignored by git, so nothing of it gets committed.
if [ "$in_git" = 1 ]; then
  (cd "$tree" && find . | sort) >"$work/after.txt"
  # Files only: a directory is nothing git would track by itself.
  stray=$(comm -13 "$work/before.txt" "$work/after.txt" | sed 's|^\./||' |
    while IFS= read -r p; do [ -d "$tree/$p" ] || echo "$p"; done |
    git -C "$source_dir" check-ignore --no-index --stdin --non-matching --verbose |
    awk -F '\t' '$1 == "::" {print $2}' || true)
  [ -z "$stray" ] && pass "build output in the tree is all ignored by git" \
    || fail "build output that git would track: $stray"
fi

# --- The files, as dpkg-deb -c lists them and as dpkg-deb -x yields them.
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || true)
unitdir=${unitdir:-/lib/systemd/system}
# dh_compress compresses the README only above 4 KiB, so either name is right.
normalize() { sed -E 's|^\./|/|; s|README\.md(\.gz)?$|README.md(.gz)|' | sort; }

# check_files NAME DEB PROGRAMS ROOT: DEB holds exactly the files on standard input, owned by
# root, each of PROGRAMS (blank-separated) mode 0755 and every other file 0644, and is extracted
# into ROOT.
check_files() {
  local name=$1 deb=$2 program=$3 root=$4 expected listing listed owners modes others extracted
  expected=$(sort)
  listing=$(dpkg-deb -c "$deb")
  listed=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | normalize)
  [ "$listed" = "$expected" ] && pass "$name: dpkg-deb -c: files" \
    || { fail "$name: dpkg-deb -c files (< expected, > in package):"; diff <(echo "$expected") <(echo "$listed") | grep '^[<>]' || true; }
  owners=$(awk '{print $2}' <<<"$listing" | sort -u)
  [ "$owners" = root/root ] && pass "$name: dpkg-deb -c: owned by root/root" || fail "$name: owners: $owners"
  modes=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing" | sort -k2)
  for p in $program; do
    grep -qx -- "-rwxr-xr-x .$p" <<<"$modes" && pass "$name: $p mode 0755" || fail "$name: modes: $modes"
  done
  others=$(grep -vxE -- "-rwxr-xr-x \.($(tr ' ' '|' <<<"$program"))" <<<"$modes" | awk '{print $1}' | sort -u)
  [ "$others" = '-rw-r--r--' ] && pass "$name: other files mode 0644" || fail "$name: other modes: $others"
  dpkg-deb -x "$deb" "$root"
  extracted=$(cd "$root" && find . ! -type d | normalize)
  [ "$extracted" = "$expected" ] && pass "$name: dpkg-deb -x: layout" \
    || { fail "$name: dpkg-deb -x layout (< expected, > extracted):"; diff <(echo "$expected") <(echo "$extracted") | grep '^[<>]' || true; }
}

# The daemon's package: everything but the sender.
root=$work/root
check_files udp-powerd "$deb" "/usr/sbin/udp-powerd /usr/sbin/udp-powerd-check" "$root" <<EOF
/etc/udp-powerd/permitted-senders
$unitdir/udp-powerd.service
$unitdir/udp-powerd.socket
/usr/lib/sysusers.d/udp-powerd.conf
/usr/sbin/udp-powerd
/usr/sbin/udp-powerd-check
/usr/share/doc/udp-powerd/README.md(.gz)
/usr/share/doc/udp-powerd/changelog.Debian.gz
/usr/share/doc/udp-powerd/copyright
/usr/share/man/man8/udp-powerd-check.8.gz
/usr/share/man/man8/udp-powerd.8.gz
/usr/share/polkit-1/rules.d/udp-powerd.rules
EOF
listing=$(dpkg-deb -c "$deb")

# The sender's package: the sender and its page, with the README that explains signing. Nothing
# for systemd, polkit or sysusers.
send_root=$work/send-root
check_files udp-powerd-send "$send_deb" /usr/bin/udp-powerd-send "$send_root" <<EOF
/usr/bin/udp-powerd-send
/usr/share/doc/udp-powerd-send/README.md(.gz)
/usr/share/doc/udp-powerd-send/changelog.Debian.gz
/usr/share/doc/udp-powerd-send/copyright
/usr/share/man/man1/udp-powerd-send.1.gz
EOF

senders=$root/etc/udp-powerd/permitted-senders
unit=$root$unitdir/udp-powerd.service
daemon=$root/usr/sbin/udp-powerd
entries=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$senders" | grep -c . || true)
[ "$entries" = 0 ] && pass "shipped senders file permits nobody" || fail "shipped senders file has $entries entries"
[ "$(sed -n 's/^ExecStart=//p' "$unit")" = /usr/sbin/udp-powerd ] && pass "unit starts /usr/sbin/udp-powerd" \
  || fail "unit ExecStart: $(grep ExecStart= "$unit")"
grep -qaF /etc/udp-powerd/permitted-senders "$daemon" && pass "daemon reads /etc/udp-powerd/permitted-senders" \
  || fail "daemon does not name /etc/udp-powerd/permitted-senders"

# The unit's user is the one sysusers.d creates and the one the polkit rule names, and the rule
# grants exactly the power-off and reboot actions.
sysusers=$root/usr/lib/sysusers.d/udp-powerd.conf
rules=$root/usr/share/polkit-1/rules.d/udp-powerd.rules
[ "$(grep -v '^#' "$sysusers" | grep .)" = 'u udp-powerd - "udp-powerd daemon" /nonexistent /usr/sbin/nologin' ] \
  && pass "sysusers.d: system user udp-powerd, no home, no shell" || fail "sysusers.d: $(cat "$sysusers")"
[ "$(grep -E '^(User|Group)=' "$unit" | tr '\n' ' ')" = "User=udp-powerd Group=udp-powerd " ] \
  && pass "unit runs as User=udp-powerd Group=udp-powerd" || fail "unit user: $(grep -E '^(User|Group)=' "$unit")"
grep -qF 'subject.user == "udp-powerd"' "$rules" && pass "polkit rule names udp-powerd" \
  || fail "polkit rule does not name udp-powerd"
actions=$(grep -oE '"org\.freedesktop\.[a-z0-9.-]+"' "$rules" | tr -d '"' | sort | tr '\n' ' ')
want="org.freedesktop.login1.power-off org.freedesktop.login1.power-off-ignore-inhibit org.freedesktop.login1.power-off-multiple-sessions org.freedesktop.login1.reboot org.freedesktop.login1.reboot-ignore-inhibit org.freedesktop.login1.reboot-multiple-sessions "
[ "$actions" = "$want" ] && pass "polkit rule grants power-off and reboot only" || fail "polkit rule actions: $actions"
if command -v hardening-check >/dev/null; then
  # No control-flow protection: Debian 12's C start files lack the CET note, so no program
  # linked against them can carry it.
  for program in "$daemon" "$send_root/usr/bin/udp-powerd-send"; do
    if hardening-check --nocfprotection "$program" >"$work/hardening.txt" 2>&1; then
      pass "hardening-check ${program##*/}"
    else
      fail "hardening-check ${program##*/}:"; cat "$work/hardening.txt"
    fi
  done
fi

# --- The control information: dependencies, conffile, service enabled and started on install.
fields=$(dpkg-deb -f "$deb" Package Version Architecture)
[ "$fields" = "Package: udp-powerd
Version: $version
Architecture: $arch" ] && pass "dpkg-deb -I: $(tr '\n' ' ' <<<"$fields")" || fail "control fields: $fields"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# One item a line, alternatives kept together.
items=$(sed 's/, */\n/g' <<<"$depends")
grep -q '^libc6 (>= ' <<<"$items" && pass "depends on libc6" || fail "Depends lacks libc6"
# systemd as init (nothing else starts the unit), polkitd for the rule, a system bus for logind.
for dep in systemd-sysv polkitd 'default-dbus-system-bus | dbus-system-bus'; do
  grep -qxF -- "$dep" <<<"$items" && pass "depends on $dep" || fail "Depends lacks '$dep'"
done
grep -qE 'sysvinit|runit' <<<"$depends" && fail "Depends accepts another init: $depends" \
  || pass "no other init accepted"
# The C++ run-time is linked into the daemon; glibc and libsodium (for signatures) are shared.
grep -qE 'libstdc|libgcc' <<<"$depends" && fail "Depends names the C++ run-time: $depends" || pass "no C++ run-time dependency"
grep -q '^libsodium23 (>= ' <<<"$items" && pass "depends on libsodium23" || fail "Depends lacks libsodium23"
# glibc is libc and its loader, which the linked-in C++ run-time calls (__tls_get_addr and
# _dl_find_object, seen with objdump -T).
needed=$(objdump -p "$root/usr/sbin/udp-powerd" | awk '$1 == "NEEDED" {print $2}' | grep -v '^ld-linux' | sort | tr '\n' ' ')
[ "$needed" = "libc.so.6 libsodium.so.23 " ] && pass "the daemon needs glibc and libsodium only" || fail "NEEDED: $needed"
suggests=$(dpkg-deb -f "$deb" Suggests)
[ "$suggests" = udp-powerd-send ] && pass "udp-powerd suggests udp-powerd-send" || fail "Suggests: $suggests"
# The sender is in its own package; the daemon's does not need it, nor ssh-keygen.
grep -qE 'udp-powerd-send|openssh' <<<"$depends" && fail "udp-powerd depends on the sender's side: $depends" \
  || pass "udp-powerd does not depend on udp-powerd-send or openssh"
conffiles=$(dpkg-deb -I "$deb" conffiles)
[ "$conffiles" = /etc/udp-powerd/permitted-senders ] && pass "conffile: $conffiles" || fail "conffiles: $conffiles"
postinst=$(dpkg-deb -I "$deb" postinst)
grep -q "deb-systemd-helper enable 'udp-powerd.service'" <<<"$postinst" && pass "postinst enables the service" \
  || fail "postinst does not enable udp-powerd.service"
grep -qE "deb-systemd-invoke .*'udp-powerd.service'" <<<"$postinst" && pass "postinst starts the service" \
  || fail "postinst does not start udp-powerd.service"
# The port's socket unit, enabled and started with the service.
grep -q "deb-systemd-helper enable 'udp-powerd.socket'" <<<"$postinst" && pass "postinst enables the socket" \
  || fail "postinst does not enable udp-powerd.socket"
grep -qE "deb-systemd-invoke .*'udp-powerd.socket'" <<<"$postinst" && pass "postinst starts the socket" \
  || fail "postinst does not start udp-powerd.socket"
# The user exists before the service is first started.
sysusers_line=$(grep -n 'systemd-sysusers .*udp-powerd\.conf' <<<"$postinst" | head -n 1 | cut -d: -f1)
start_line=$(grep -nE "deb-systemd-invoke .*'udp-powerd.service'" <<<"$postinst" | head -n 1 | cut -d: -f1)
[ -n "$sysusers_line" ] && [ -n "$start_line" ] && [ "$sysusers_line" -lt "$start_line" ] \
  && pass "postinst creates the user (systemd-sysusers) before starting the service" \
  || fail "postinst: systemd-sysusers udp-powerd.conf (line ${sysusers_line:-none}) not before the start (line ${start_line:-none})"

# --- The sender's package: its control information.
fields=$(dpkg-deb -f "$send_deb" Package Source Version Architecture)
[ "$fields" = "Package: udp-powerd-send
Source: udp-powerd
Version: $version
Architecture: $arch" ] && pass "udp-powerd-send: $(tr '\n' ' ' <<<"$fields")" || fail "udp-powerd-send control fields: $fields"
send_depends=$(dpkg-deb -f "$send_deb" Depends)
echo "udp-powerd-send Depends: $send_depends"
send_items=$(sed 's/, */\n/g' <<<"$send_depends")
# ssh-keygen -Y sign came with OpenSSH 8.1.
grep -qxF 'openssh-client (>= 1:8.1p1)' <<<"$send_items" && pass "udp-powerd-send depends on openssh-client (>= 1:8.1p1)" \
  || fail "udp-powerd-send Depends lacks openssh-client (>= 1:8.1p1)"
grep -q '^libc6 (>= ' <<<"$send_items" && pass "udp-powerd-send depends on libc6" || fail "udp-powerd-send Depends lacks libc6"
# The shared libraries that it links, and not a package more: nothing of systemd, D-Bus or
# polkit, and not the daemon.
grep -qE 'systemd|dbus|polkit|libstdc|libgcc|udp-powerd( |$|,)' <<<"$send_depends" \
  && fail "udp-powerd-send depends on more than it needs: $send_depends" \
  || pass "udp-powerd-send: no systemd, dbus, polkit, C++ run-time or daemon dependency"
send_needed=$(objdump -p "$send_root/usr/bin/udp-powerd-send" | awk '$1 == "NEEDED" {print $2}' | grep -v '^ld-linux' | sort | tr '\n' ' ')
case "$send_needed" in
  "libc.so.6 ") pass "udp-powerd-send needs glibc only" ;;
  "libc.so.6 libsodium.so.23 ")
    grep -q '^libsodium23 (>= ' <<<"$send_items" && pass "udp-powerd-send needs glibc and libsodium, and depends on libsodium23" \
      || fail "udp-powerd-send needs libsodium but does not depend on libsodium23" ;;
  *) fail "udp-powerd-send NEEDED: $send_needed" ;;
esac
# The README's package table names each package's dependencies as built: the libraries' without
# the versions that the build fills in.
readme_table=$(sed -n '/^<!-- packages: begin -->$/,/^<!-- packages: end -->$/p' "$source_dir/README.md")
for package_items in "udp-powerd:$items" "udp-powerd-send:$send_items"; do
  name=${package_items%%:*} built=${package_items#*:}
  listed=$(grep -F "| \`$name\` |" <<<"$readme_table" | awk -F ' [|] ' '{print $NF}' | sed 's/ |$//; s/\\|/|/g' |
    grep -oE '`[^`]+`' | tr -d '`' || true)
  unlisted=$(while IFS= read -r item; do
      grep -qxF -- "$item" <<<"$listed" || grep -qxF -- "${item%% (*}" <<<"$listed" || echo "$item"
    done <<<"$built")
  [ -z "$unlisted" ] && [ "$(wc -l <<<"$listed")" = "$(wc -l <<<"$built")" ] \
    && pass "$name: the README's package table names its dependencies as built" \
    || fail "$name: the README names $(tr '\n' ';' <<<"$listed"), the package depends on $(tr '\n' ';' <<<"$built")"
done
for field in Recommends Suggests Pre-Depends; do
  value=$(dpkg-deb -f "$send_deb" "$field")
  [ -z "$value" ] || fail "udp-powerd-send $field: $value"
done
# Installing it runs nothing of its own: no maintainer script, no conffile, no trigger.
control_files=$(dpkg-deb --ctrl-tarfile "$send_deb" | tar -t | sed 's|^\./||' | grep . | sort | tr '\n' ' ')
[ "$control_files" = "control md5sums " ] && pass "udp-powerd-send: no maintainer scripts, conffiles or triggers" \
  || fail "udp-powerd-send control archive: $control_files"

# --- lintian: no errors and no warnings. initial-upload-closes-no-bugs is for uploads to Debian,
# whose first upload closes an ITP bug; these packages are built from their own tree. Every tag
# it gives, information included, is shown.
for d in "$deb" "$send_deb"; do
  if lintian --allow-root --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs --display-info \
      "$d" >"$work/lintian.txt" 2>&1; then
    pass "lintian $(basename "$d"): no errors, no warnings"
  else
    fail "lintian $(basename "$d"):"
  fi
  sed 's/^/  lintian: /' "$work/lintian.txt"
done

# --- The unit. verify runs the manager's own loader; ExecStart must name an existing binary,
# so a copy points at the extracted one. MANPATH lets it find Documentation=man:udp-powerd(8)
# in the package.
mkdir "$work/unit"
sed "s|^ExecStart=/usr/sbin/udp-powerd\$|ExecStart=$daemon|" "$unit" >"$work/unit/udp-powerd.service"
cp "$root$unitdir/udp-powerd.socket" "$work/unit/"
if out=$(cd "$work/unit" && MANPATH=$root/usr/share/man systemd-analyze verify ./udp-powerd.service ./udp-powerd.socket 2>&1) &&
   [ -z "$out" ]; then
  pass "systemd-analyze verify (the service and its socket)"
else
  fail "systemd-analyze verify: $out"
fi
security=$(systemd-analyze security --offline=yes "$unit" 2>&1 | tail -n 1)
echo "  $security"
# The unit scores 1.1; above that an option was lost. Some options weigh too little to move the
# score, so the hardening lines are checked one by one as well.
if systemd-analyze security --offline=yes --threshold=11 "$unit" >/dev/null 2>&1; then
  pass "exposure at most 1.1"
else
  fail "exposure above 1.1"
fi
lost=
while IFS= read -r line; do
  grep -qxF -- "$line" "$unit" || lost="$lost
  $line"
done <<'EOF'
Type=notify
Restart=always
User=udp-powerd
Group=udp-powerd
CapabilityBoundingSet=
AmbientCapabilities=
NoNewPrivileges=yes
ProtectSystem=strict
ReadOnlyPaths=/run
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
PrivateIPC=yes
PrivateMounts=yes
PrivateUsers=yes
ProtectProc=invisible
ProcSubset=pid
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RemoveIPC=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
UMask=0077
EOF
[ -z "$lost" ] && pass "every hardening line is in the unit" || fail "unit lacks:$lost"

# --- The manual pages lint clean, and the daemon's names every message the daemon writes.
gzip -dc "$send_root/usr/share/man/man1/udp-powerd-send.1.gz" >"$work/udp-powerd-send.1"
page=$work/udp-powerd.8
gzip -dc "$root/usr/share/man/man8/udp-powerd.8.gz" >"$page"
gzip -dc "$root/usr/share/man/man8/udp-powerd-check.8.gz" >"$work/udp-powerd-check.8"
for p in "$page" "$work/udp-powerd-send.1" "$work/udp-powerd-check.8"; do
  name=${p##*/}
  out=$(groff -k -man -ww -z -Tutf8 "$p" 2>&1)
  [ -z "$out" ] && pass "$name: groff -man -ww: no warnings" || fail "$name: groff: $out"
  if command -v mandoc >/dev/null; then
    out=$(mandoc -T lint "$p" 2>&1 || true)
    [ -z "$out" ] && pass "$name: mandoc -T lint: clean" || fail "$name: mandoc: $out"
  fi
  # As lintian checks pages, and as man shows them in a UTF-8 locale (the texts are Chinese).
  out=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$p" 2>&1 >/dev/null)
  [ -z "$out" ] && pass "$name: man --warnings: no warnings" || fail "$name: man --warnings: $out"
done
# names_every_text PAGE SOURCE...: PAGE, rendered, holds the fixed parts of each message text of
# the SOURCEs (their %s/%v arguments and line feeds left out); a usage line is the synopsis's.
names_every_text() {
  local page=$1 rendered missing=0 text part
  shift
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>&1)
  while IFS= read -r text; do
    while IFS= read -r part; do
      [ -n "$part" ] || continue
      grep -qF -- "$part" <<<"$rendered" || { fail "${page##*/} lacks \"$part\""; missing=1; }
    done < <(sed -e 's/\\n$//' -e 's/\\n/\n/g' -e 's/%[sv]/\n/g' <<<"$text" | sed -e 's/^ *//' -e 's/ *$//')
  done < <(for f in "$@"; do [ ! -f "$f" ] || cat "$f"; done | grep -v 'string_view kUsage' |
    grep -oP 'constexpr std::string_view k\w+ = "\K[^"]*')
  [ "$missing" = 0 ] && pass "${page##*/} names every console and log text"
}
names_every_text "$page" "$tree"/src/udp-powerd/{main,command,power,listener}.cpp
names_every_text "$work/udp-powerd-check.8" "$tree"/src/udp-powerd-check/*.cpp

# --- Each package installed alone by apt into a fresh minimal Debian 12, as an administrator
# (udp-powerd) or an operator at a workstation (udp-powerd-send) would: what it pulls in, the
# users it creates, the units it asks to start. The root is made by mmdebstrap from Debian's
# archive as apt is configured here, and cached by its recipe; each install gets a copy of it.
# The copy has /run/systemd/system, so maintainer scripts behave as on a booted systemd and ask
# to start their units, and a policy-rc.d that writes down each request and refuses it: the
# requests are counted, nothing is started (the chroot has no systemd to reach either).
fresh_install() {
  local name=$1 pkg=$2 dir=$work/fresh-$1
  cp -a "$base" "$dir"
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
  mkdir -p "$dir/run/systemd/system"
  cat >"$dir/usr/sbin/policy-rc.d" <<'EOF'
#!/bin/sh
echo "$*" >>/var/log/policy-rc.d.log
exit 101
EOF
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  : >"$dir/var/log/policy-rc.d.log"
  cp "$pkg" "$dir/tmp/${pkg##*/}"
  chroot "$dir" dpkg-query -W -f '${Package}\n' | sort >"$dir.before"
  cp "$dir/etc/passwd" "$dir.passwd"
  cp "$dir/etc/group" "$dir.group"
  touch "$dir.stamp"
  if ! timeout 900 unshare --mount --propagation private --fork -- sh -c '
      mount -t proc proc "$1/proc" &&
      chroot "$1" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \"/tmp/$2\""' \
      sh "$dir" "${pkg##*/}" >"$dir.apt.log" 2>&1; then
    tail -n 30 "$dir.apt.log"
    fail "$name: apt-get install into a fresh root"
    return 1
  fi
  chroot "$dir" dpkg-query -W -f '${Package}\n' | sort >"$dir.after"
  pulled=$(comm -13 "$dir.before" "$dir.after")
  echo "$name in a fresh root pulls in $(wc -l <<<"$pulled") packages: $(tr '\n' ' ' <<<"$pulled")"
  new_users=$(diff "$dir.passwd" "$dir/etc/passwd" | sed -n 's/^> \([^:]*\):.*/\1/p' | sort | tr '\n' ' ' || true)
  new_groups=$(diff "$dir.group" "$dir/etc/group" | sed -n 's/^> \([^:]*\):.*/\1/p' | sort | tr '\n' ' ' || true)
  starts=$(sort "$dir/var/log/policy-rc.d.log" | tr '\n' ',' | sed 's/,$//; s/,/, /g')
  new_units=$(cd "$dir" && find etc/systemd lib/systemd usr/lib/systemd -newer "$dir.stamp" ! -type d 2>/dev/null | sort | tr '\n' ' ' || true)
  echo "  new users: ${new_users:-none}; new groups: ${new_groups:-none}"
  echo "  units asked to start: ${starts:-none}"
  echo "  links and files made under the systemd directories: ${new_units:-none}"
  fresh=$dir
}

# in_list NAME LIST: whether the space-separated LIST holds NAME itself.
in_list() { case " $2 " in *" $1 "*) return 0 ;; esac; return 1; }

if [ "$(id -u)" != 0 ]; then
  echo "skip: installing each package into a fresh root needs root (mmdebstrap, chroot)"
elif ! command -v mmdebstrap >/dev/null || ! command -v unshare >/dev/null; then
  echo "skip: installing each package into a fresh root needs mmdebstrap and unshare"
else
  sources=
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -s "$f" ]; then sources=$f; break; fi
  done
  cache=${UDP_POWERD_PACKAGE_CACHE:-/var/cache/udp-powerd-package}
  key=$( { echo "bookworm minbase"; [ -z "$sources" ] || cat "$sources"; } | sha256sum | cut -c1-16)
  base=$cache/root-$key
  # One build at a time: another run's tree in the making (with /proc mounted in it) must not be
  # taken for a build cut short and removed.
  mkdir -p "$cache"
  exec {cache_lock}>"$cache/lock"
  flock "$cache_lock"
  if [ ! -d "$base" ]; then
    rm -rf "$cache"/building-* "$cache"/root-*  # an older recipe's tree, or a build cut short
    echo "building a minimal Debian 12 (log: $work/mmdebstrap.log)"
    if timeout 1800 mmdebstrap --variant=minbase bookworm "$cache/building-$key" ${sources:+"$sources"} \
        >"$work/mmdebstrap.log" 2>&1; then
      mv "$cache/building-$key" "$base"
    else
      tail -n 40 "$work/mmdebstrap.log"
      rm -rf "$cache/building-$key"
      fail "mmdebstrap: a minimal Debian 12"
    fi
  fi
  exec {cache_lock}>&-

  # The daemon's package: the init, the bus and polkit come with it, and its postinst creates its
  # user, enables the service and asks to start it (the control for the sender's checks below).
  if [ -d "$base" ] && fresh_install udp-powerd "$deb"; then
    for p in udp-powerd systemd-sysv polkitd dbus libsodium23; do
      grep -qxF "$p" <<<"$pulled" || fail "udp-powerd in a fresh root: $p not installed"
    done
    grep -qxE 'udp-powerd-send|openssh-client' <<<"$pulled" \
      && fail "udp-powerd in a fresh root installs the sender's side: $(grep -xE 'udp-powerd-send|openssh-client' <<<"$pulled" | tr '\n' ' ')" \
      || pass "udp-powerd in a fresh root: systemd-sysv, polkitd, dbus and libsodium23 come with it, the sender does not"
    in_list udp-powerd "$new_users" && pass "udp-powerd in a fresh root: creates the user udp-powerd" \
      || fail "udp-powerd in a fresh root: no user udp-powerd (new users: $new_users)"
    grep -qxF 'udp-powerd.service start' "$fresh/var/log/policy-rc.d.log" \
      && [ -L "$fresh/etc/systemd/system/multi-user.target.wants/udp-powerd.service" ] \
      && pass "udp-powerd in a fresh root: enables udp-powerd.service and asks to start it" \
      || fail "udp-powerd in a fresh root: udp-powerd.service not enabled and started (asked: $starts)"
    # deb-systemd-invoke asks policy-rc.d about its first unit only, and stops at the refusal;
    # that the socket is started with the service is the postinst's line, checked above.
    [ -L "$fresh/etc/systemd/system/sockets.target.wants/udp-powerd.socket" ] \
      && pass "udp-powerd in a fresh root: enables udp-powerd.socket" \
      || fail "udp-powerd in a fresh root: udp-powerd.socket not enabled"
  fi

  # The sender's package: openssh-client and the libraries, no init, no bus, no polkit, no
  # daemon; no user, no unit, nothing asked to start, by it or by anything it pulls in.
  if [ -d "$base" ] && fresh_install udp-powerd-send "$send_deb"; then
    for p in udp-powerd-send openssh-client; do
      grep -qxF "$p" <<<"$pulled" || fail "udp-powerd-send in a fresh root: $p not installed"
    done
    heavy=$(grep -E '^(udp-powerd|systemd.*|libpam-systemd|dbus.*|polkitd|libpolkit.*)$' <<<"$pulled" | tr '\n' ' ' || true)
    [ -z "$heavy" ] && pass "udp-powerd-send in a fresh root: openssh-client comes with it; no systemd, dbus, polkit or daemon" \
      || fail "udp-powerd-send in a fresh root installs: $heavy"
    [ -z "$new_users" ] && pass "udp-powerd-send in a fresh root: creates no user" \
      || fail "udp-powerd-send in a fresh root: new users $new_users"
    in_list udp-powerd "$new_groups" && fail "udp-powerd-send in a fresh root: creates the group udp-powerd"
    [ -z "$starts" ] && [ -z "$new_units" ] \
      && pass "udp-powerd-send in a fresh root: no unit enabled or asked to start" \
      || fail "udp-powerd-send in a fresh root: asked to start: ${starts:-none}; units: ${new_units:-none}"
    # It runs there, and finds the ssh-keygen that signs for it.
    rc=0
    chroot "$fresh" /usr/bin/udp-powerd-send >"$work/send.out" 2>&1 </dev/null || rc=$?
    keygen=$(chroot "$fresh" sh -c 'command -v ssh-keygen' || true)
    [ "$rc" -lt 126 ] && ! grep -q 'error while loading shared libraries' "$work/send.out" && [ -n "$keygen" ] \
      && pass "udp-powerd-send in a fresh root: runs (usage, status $rc), and ssh-keygen is $keygen" \
      || { fail "udp-powerd-send in a fresh root: status $rc, ssh-keygen '${keygen}'"; cat "$work/send.out"; }
  fi
fi

echo "contents:"
sed 's/^/  /' <<<"$listing"
echo "package: $passes passed, $failures failed"
[ "$failures" = 0 ]
