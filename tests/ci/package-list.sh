#!/usr/bin/env bash
# The one package list: debian/control's Build-Depends. The package build reads it through dpkg;
# make and CI through tools/need-packages. This test holds that they read the same, and that
# nobody writes a second list:
#   - need-packages --list PURPOSE is what dpkg's own parser (Dpkg::Deps) makes of Build-Depends
#     under the purpose's build profiles, with build-essential added and, for make's purposes,
#     debhelper-compat left out: for debian/control, and for a table of harder fields;
#   - make's targets that build (run, test, demo, sanitize, install) call need-packages for
#     their purpose;
#   - no CI step names a package of Build-Depends among its own tools, nor runs apt-get itself.
#
# usage: package-list.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: package-list.sh SOURCE_DIR}" && pwd)
need=$source_dir/tools/need-packages
perl -MDpkg::Deps -MDpkg::Control::Info -e 1 2>/dev/null \
  || { echo "skipped: needs dpkg's Perl modules (libdpkg-perl, which build-essential brings)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/udp-powerd-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# dpkg_reads CONTROL PROFILES: the Build-Depends of CONTROL as dpkg reduces them under PROFILES.
dpkg_reads() {
  perl -MDpkg::Control::Info -MDpkg::Deps -e '
    my $source = Dpkg::Control::Info->new($ARGV[0])->get_source();
    my $deps = deps_parse($source->{"Build-Depends"}, build_dep => 1, reduce_profiles => 1,
                          build_profiles => [split " ", $ARGV[1]]) or die "cannot parse Build-Depends\n";
    print "$_\n" for $deps->get_deps();' "$1" "$2"
}

# agree CONTROL WHAT: need-packages and dpkg read CONTROL alike for each purpose.
agree() {
  local purpose profiles ours theirs
  for purpose in run test package; do
    case $purpose in
      run) profiles="nocheck pkg.udp-powerd.make" ;;
      test) profiles="pkg.udp-powerd.make" ;;
      package) profiles="" ;;
    esac
    ours=$(NEED_PACKAGES_CONTROL=$1 "$need" --list "$purpose")
    theirs=$( { echo build-essential; dpkg_reads "$1" "$profiles"; } |
      if [ "$purpose" = package ]; then cat; else grep -v '^debhelper-compat '; fi)
    [ "$ours" = "$theirs" ] && pass "$2, $purpose: need-packages reads what dpkg reads (profiles: ${profiles:-none})" \
      || fail "$2, $purpose: need-packages reads $(tr '\n' ';' <<<"$ours"), dpkg $(tr '\n' ';' <<<"$theirs")"
  done
}

agree "$source_dir/debian/control" "debian/control"

# Fields that debian/control may come to hold: restrictions on some alternatives and not others,
# several lists, positive and negated terms, comments and continuation lines, a later paragraph.
cat >"$work/control-1" <<'EOF'
Source: example
# a comment inside the paragraph
Build-Depends: debhelper-compat (= 13), a,
 b (>= 1.2~rc1) <!nocheck>,
 c <nocheck>,   d <!pkg.udp-powerd.make> | e,
   f <!nocheck> <pkg.udp-powerd.make> | g <pkg.udp-powerd.make !nocheck>,
 h <!nocheck !pkg.udp-powerd.make> <nodoc>,
 i:native, j (<< 2) | k (>= 3) <!nocheck>
Build-Depends-Indep: not-read

Package: example
Architecture: any
Depends: not-read-either
EOF
cat >"$work/control-2" <<'EOF'
Source: example
Maintainer: someone
Build-Depends:
  a <!nocheck>, b
Standards-Version: 4.6.2

Package: example
Architecture: all
EOF
agree "$work/control-1" "a field with every kind of restriction"
agree "$work/control-2" "a field after another, its first line empty"

# make's targets that build ask need-packages first, for their own purpose.
for target in run:run test:test demo:run sanitize:test install:run; do
  name=${target%%:*} purpose=${target#*:}
  plan=$(env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS make -n -C "$source_dir" "$name" 2>&1 || true)
  grep -qxF "tools/need-packages --for $purpose" <<<"$plan" \
    && pass "make $name calls need-packages --for $purpose" \
    || fail "make $name does not call need-packages --for $purpose: $plan"
done

# The CI steps: need_packages (need-packages) for everything; their own tools are not Build-Depends.
mapfile -t listed < <("$need" --list package | tr '|' '\n' | sed 's/^ *//; s/[ (].*//' | sort -u)
for step in "$source_dir"/.ci/*; do
  name=.ci/${step##*/}
  direct=$(grep -nE '\bapt-get\b.* install|\bapt install\b' "$step" || true)
  [ -z "$direct" ] || fail "$name runs apt itself: $direct"
  own=$(sed -n 's/^[[:space:]]*need_packages\b//p' "$step" | sed 's/--for [a-z]*//' | tr ' ' '\n' | grep -v '^$' || true)
  for package in $own; do
    for build_dep in "${listed[@]}"; do
      [ "$package" != "$build_dep" ] || fail "$name names $package, which Build-Depends lists"
    done
  done
done
[ "$failures" = 0 ] && pass "the CI steps install through need-packages, naming no package of Build-Depends"

echo "package-list: $passes passed, $failures failed"
[ "$failures" = 0 ]
