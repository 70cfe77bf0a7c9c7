#!/usr/bin/env bash
# Packaging test: builds the Debian package from a copy of the tree and checks what an
# administrator gets: the files, the conffile, the dependencies, the maintainer scripts that
# create the system user and enable and start the service, the polkit rule, lintian, the
# systemd unit and the manual page. tests/boot/boot-test.sh installs the package on a booted
# Debian 12 and watches it work.
#
# usage: tests/package/package-test.sh [SOURCE_DIR]
# Needs: dpkg-dev, debhelper, cmake, g++, lintian, systemd, groff-base, man-db (mandoc and
# devscripts' hardening-check are used when present). The build runs in a temporary directory,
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
[ -f "$deb" ] || { echo "FAIL: no $deb"; ls "$work"; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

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
expected=$(sort <<EOF
/etc/udp-powerd/permitted-senders
$unitdir/udp-powerd.service
/usr/lib/sysusers.d/udp-powerd.conf
/usr/bin/udp-powerd-send
/usr/sbin/udp-powerd
/usr/share/doc/udp-powerd/README.md(.gz)
/usr/share/doc/udp-powerd/changelog.Debian.gz
/usr/share/doc/udp-powerd/copyright
/usr/share/man/man1/udp-powerd-send.1.gz
/usr/share/man/man8/udp-powerd.8.gz
/usr/share/polkit-1/rules.d/udp-powerd.rules
EOF
)
normalize() { sed -E 's|^\./|/|; s|README\.md(\.gz)?$|README.md(.gz)|' | sort; }

listing=$(dpkg-deb -c "$deb")
listed=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | normalize)
[ "$listed" = "$expected" ] && pass "dpkg-deb -c: files" \
  || { fail "dpkg-deb -c files (< expected, > in package):"; diff <(echo "$expected") <(echo "$listed") | grep '^[<>]' || true; }
owners=$(awk '{print $2}' <<<"$listing" | sort -u)
[ "$owners" = root/root ] && pass "dpkg-deb -c: owned by root/root" || fail "owners: $owners"
modes=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing" | sort -k2)
grep -qx -- '-rwxr-xr-x ./usr/sbin/udp-powerd' <<<"$modes" && pass "daemon mode 0755" || fail "daemon mode: $modes"
grep -qx -- '-rwxr-xr-x ./usr/bin/udp-powerd-send' <<<"$modes" && pass "sender mode 0755" || fail "sender mode: $modes"
others=$(grep -vE ' ./usr/(sbin/udp-powerd|bin/udp-powerd-send)$' <<<"$modes" | awk '{print $1}' | sort -u)
[ "$others" = '-rw-r--r--' ] && pass "other files mode 0644" || fail "other modes: $others"

root=$work/root
dpkg-deb -x "$deb" "$root"
extracted=$(cd "$root" && find . ! -type d | normalize)
[ "$extracted" = "$expected" ] && pass "dpkg-deb -x: layout" \
  || { fail "dpkg-deb -x layout (< expected, > extracted):"; diff <(echo "$expected") <(echo "$extracted") | grep '^[<>]' || true; }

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
  if hardening-check --nocfprotection "$daemon" >"$work/hardening.txt" 2>&1; then pass "hardening-check"; else
    fail "hardening-check:"; cat "$work/hardening.txt"; fi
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
[ "$suggests" = openssh-client ] && pass "suggests openssh-client (ssh-keygen, for udp-powerd-send)" \
  || fail "Suggests: $suggests"
conffiles=$(dpkg-deb -I "$deb" conffiles)
[ "$conffiles" = /etc/udp-powerd/permitted-senders ] && pass "conffile: $conffiles" || fail "conffiles: $conffiles"
postinst=$(dpkg-deb -I "$deb" postinst)
grep -q "deb-systemd-helper enable 'udp-powerd.service'" <<<"$postinst" && pass "postinst enables the service" \
  || fail "postinst does not enable udp-powerd.service"
grep -qE "deb-systemd-invoke .*'udp-powerd.service'" <<<"$postinst" && pass "postinst starts the service" \
  || fail "postinst does not start udp-powerd.service"
# The user exists before the service is first started.
sysusers_line=$(grep -n 'systemd-sysusers .*udp-powerd\.conf' <<<"$postinst" | head -n 1 | cut -d: -f1)
start_line=$(grep -nE "deb-systemd-invoke .*'udp-powerd.service'" <<<"$postinst" | head -n 1 | cut -d: -f1)
[ -n "$sysusers_line" ] && [ -n "$start_line" ] && [ "$sysusers_line" -lt "$start_line" ] \
  && pass "postinst creates the user (systemd-sysusers) before starting the service" \
  || fail "postinst: systemd-sysusers udp-powerd.conf (line ${sysusers_line:-none}) not before the start (line ${start_line:-none})"

# --- lintian: no errors. Every tag it gives is shown.
if lintian --allow-root --fail-on error --display-info "$deb" >"$work/lintian.txt" 2>&1; then
  pass "lintian: no errors"
else
  fail "lintian:"
fi
sed 's/^/  lintian: /' "$work/lintian.txt"

# --- The unit. verify runs the manager's own loader; ExecStart must name an existing binary,
# so a copy points at the extracted one. MANPATH lets it find Documentation=man:udp-powerd(8)
# in the package.
mkdir "$work/unit"
sed "s|^ExecStart=/usr/sbin/udp-powerd\$|ExecStart=$daemon|" "$unit" >"$work/unit/udp-powerd.service"
if out=$(cd "$work/unit" && MANPATH=$root/usr/share/man systemd-analyze verify ./udp-powerd.service 2>&1) && [ -z "$out" ]; then
  pass "systemd-analyze verify"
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
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6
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

# --- The manual page lints clean and names every message the daemon writes.
page=$work/udp-powerd.8
gzip -dc "$root/usr/share/man/man8/udp-powerd.8.gz" >"$page"
out=$(groff -k -man -ww -z -Tutf8 "$page" 2>&1)
[ -z "$out" ] && pass "groff -man -ww: no warnings" || fail "groff: $out"
if command -v mandoc >/dev/null; then
  out=$(mandoc -T lint "$page" 2>&1 || true)
  [ -z "$out" ] && pass "mandoc -T lint: clean" || fail "mandoc: $out"
fi
# As lintian checks pages, and as man shows them in a UTF-8 locale (the texts are Chinese).
out=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$out" ] && pass "man --warnings: no warnings" || fail "man --warnings: $out"
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>&1)
missing=0
while IFS= read -r text; do
  # The fixed parts of each message, without its %s/%v arguments and line feed.
  while IFS= read -r part; do
    [ -n "$part" ] || continue
    grep -qF -- "$part" <<<"$rendered" || { fail "manual page lacks \"$part\""; missing=1; }
  done < <(sed -e 's/\\n$//' -e 's/%[sv]/\n/g' <<<"$text" | sed -e 's/^ *//' -e 's/ *$//')
done < <(for f in main command power listener; do [ ! -f "$tree/src/udp-powerd/$f.cpp" ] || cat "$tree/src/udp-powerd/$f.cpp"; done |
  grep -oP 'constexpr std::string_view k\w+ = "\K[^"]*')
[ "$missing" = 0 ] && pass "manual page names every console and log text"

echo "contents:"
sed 's/^/  /' <<<"$listing"
echo "package: $passes passed, $failures failed"
[ "$failures" = 0 ]
