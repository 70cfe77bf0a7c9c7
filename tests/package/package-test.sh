#!/usr/bin/env bash
# Packaging test: builds the Debian package from a copy of the tree and checks what an
# administrator gets: the files, the conffile, the dependencies, the maintainer scripts that
# enable and start the service, lintian, the systemd unit and the manual page.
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
/usr/sbin/udp-powerd
/usr/share/doc/udp-powerd/README.md(.gz)
/usr/share/doc/udp-powerd/changelog.Debian.gz
/usr/share/doc/udp-powerd/copyright
/usr/share/man/man8/udp-powerd.8.gz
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
others=$(grep -v ' ./usr/sbin/udp-powerd$' <<<"$modes" | awk '{print $1}' | sort -u)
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
for dep in 'libc6 (>= ' 'systemd-sysv | sysvinit-core | runit-init'; do
  grep -qF -- "$dep" <<<"$depends" && pass "depends on $dep" || fail "Depends lacks '$dep'"
done
# The C++ run-time is linked into the daemon; only glibc is shared.
grep -qE 'libstdc|libgcc' <<<"$depends" && fail "Depends names the C++ run-time: $depends" || pass "no C++ run-time dependency"
conffiles=$(dpkg-deb -I "$deb" conffiles)
[ "$conffiles" = /etc/udp-powerd/permitted-senders ] && pass "conffile: $conffiles" || fail "conffiles: $conffiles"
postinst=$(dpkg-deb -I "$deb" postinst)
grep -q "deb-systemd-helper enable 'udp-powerd.service'" <<<"$postinst" && pass "postinst enables the service" \
  || fail "postinst does not enable udp-powerd.service"
grep -qE "deb-systemd-invoke .*'udp-powerd.service'" <<<"$postinst" && pass "postinst starts the service" \
  || fail "postinst does not start udp-powerd.service"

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
security=$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1 | tail -n 1)
echo "  $security"
# The hardened unit scores 1.6; anything above 2.0 means an option was lost.
if systemd-analyze security --offline=yes --threshold=20 "$unit" >/dev/null 2>&1; then
  pass "exposure at most 2.0"
else
  fail "exposure above 2.0"
fi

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
done < <(grep -hoP 'constexpr std::string_view k\w+ = "\K[^"]*' \
  "$tree/src/main.cpp" "$tree/src/power.cpp" "$tree/src/listener.cpp")
[ "$missing" = 0 ] && pass "manual page names every console and log text"

echo "contents:"
sed 's/^/  /' <<<"$listing"
echo "package: $passes passed, $failures failed"
[ "$failures" = 0 ]
