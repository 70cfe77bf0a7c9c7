#!/usr/bin/env bash
# README test: what README.md says that can drift from the tree. Its layout tables name exactly
# the top-level directories and the source files (each .cpp, and each header without one); each
# `make TARGET` it names is a target of the Makefile, and each path it names exists; its package
# table names the packages of debian/control, with their dependencies as debian/control writes
# them (the package test compares the built packages' with it too) and the version that
# debian/changelog gives; the tests it says need root are tests of this build. The blocks that
# other tests run (sign-and-send) are theirs to check.
#
# usage: readme-test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(cd "${1:?usage: readme-test.sh SOURCE_DIR BUILD_DIR}" && pwd)
build_dir=${2:?usage: readme-test.sh SOURCE_DIR BUILD_DIR}
readme=$source_dir/README.md

failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

# same WHAT EXPECTED ACTUAL: two lists, one item a line, hold the same items.
same() {
  local missing extra
  missing=$(comm -23 <(sort -u <<<"$2") <(sort -u <<<"$3") | tr '\n' ' ')
  extra=$(comm -13 <(sort -u <<<"$2") <(sort -u <<<"$3") | tr '\n' ' ')
  [ -z "$missing$extra" ] && pass "$1" || fail "$1: the README lacks: ${missing:-nothing}; names what is not there: ${extra:-nothing}"
}

# --- The layout. The directory table's rows are "| `name/` | ...", the file tables' "| `file` |"
# below a line that names their directory, "`src/NAME/`, ...".
readme_dirs=$(sed -n 's/^| `\([^`/]*\)\/` | .*/\1/p' "$readme")
tree_dirs=$(cd "$source_dir" && find . -mindepth 1 -maxdepth 1 -type d \
  \( ! -name '.*' -o -name .ci \) ! -name build ! -name 'build-*' ! -name 'obj-*' -printf '%f\n')
same "the layout names every top-level directory" "$tree_dirs" "$readme_dirs"

readme_files=$(awk '
  /^`src\/[^`]*\/`/ { dir = $0; sub(/^`/, "", dir); sub(/`.*/, "", dir); next }
  dir != "" && /^\| `[^`\/]*` \|/ { file = $0; sub(/^\| `/, "", file); sub(/`.*/, "", file); print dir file; next }
  dir != "" && !/^\|/ && !/^$/ { dir = "" }
' "$readme")
tree_files=$(cd "$source_dir" && for f in src/*/*.cpp src/*/*.h; do
  case $f in
    *.h) [ -e "${f%.h}.cpp" ] || echo "$f" ;;
    *) echo "$f" ;;
  esac
done)
same "the layout names every source file (each .cpp, and each header without one)" "$tree_files" "$readme_files"

# --- Commands and paths.
targets=$(grep -oE '`make [a-z-]+' "$readme" | sed 's/^`make //'; sed -n 's/^make \([a-z-]*\).*/\1/p' "$readme")
bad=
for target in $(sort -u <<<"$targets"); do
  grep -qE "^$target:" "$source_dir/Makefile" || bad="$bad $target"
done
[ -z "$bad" ] && pass "each make target named is the Makefile's: $(sort -u <<<"$targets" | tr '\n' ' ')" \
  || fail "make targets that the Makefile lacks:$bad"

# Within `...`, a word that starts with a directory of the tree (the build's own output aside).
paths=$(grep -oE '`[^`]+`' "$readme" | tr -d '`' | tr ' ' '\n' | grep -E "^($(tr '\n' '|' <<<"$tree_dirs" | sed 's/|$//; s/\./\\./g'))/" |
  grep -v '^build/' | sed 's/[,.:;)]*$//' | sort -u || true)
bad=
for path in $paths; do
  [ -e "$source_dir/$path" ] || bad="$bad $path"
done
[ -z "$bad" ] && pass "each path named exists: $(tr '\n' ' ' <<<"$paths")" || fail "paths that do not exist:$bad"
"$source_dir/tools/need-packages" --list test >/dev/null && pass "tools/need-packages --list test runs" \
  || fail "tools/need-packages --list test fails"

# --- The packages: "| `name` | holds | `dep`, `dep`, ... |" between the packages markers.
table=$(sed -n '/^<!-- packages: begin -->$/,/^<!-- packages: end -->$/p' "$readme" | grep '^| `' || true)
control_packages=$(sed -n 's/^Package: *//p' "$source_dir/debian/control")
same "the package table names the packages of debian/control" "$control_packages" \
  "$(sed 's/^| `\([^`]*\)`.*/\1/' <<<"$table")"
for package in $control_packages; do
  row=$(grep -F "| \`$package\` |" <<<"$table" || true)
  listed=$(awk -F ' [|] ' '{print $NF}' <<<"$row" | sed 's/ |$//; s/\\|/|/g' | grep -oE '`[^`]+`' | tr -d '`')
  declared=$(awk -v p="$package" '
      /^Package:/ { mine = ($2 == p) }
      mine && /^Depends:/ { on = 1; sub(/^Depends:/, "") }
      mine && on && /^[A-Z]/ && !/^Depends:/ { on = 0 }
      mine && on { print }' "$source_dir/debian/control" |
    tr ',' '\n' | sed 's/^ *//; s/ *$//; s/  */ /g' | grep -v '^\${' | grep -v '^$')
  missing=$(comm -23 <(sort <<<"$declared") <(sort <<<"$listed") | tr '\n' ';')
  [ -z "$missing" ] && pass "$package: the README names each dependency that debian/control writes" \
    || fail "$package: the README lacks the dependencies $missing"
done
version=$(sed -n '1s/^udp-powerd (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
named=$(grep -oE '\.\./udp-powerd_[^_]+_' "$readme" | sed 's|^\.\./udp-powerd_||; s/_$//' | sort -u)
[ -n "$version" ] && [ "$named" = "$version" ] && pass "the package file named is version $version" \
  || fail "the README names version '$named', debian/changelog $version"

# --- The tests that need root: each is a test of this build.
needing=$(sed -n '/^<!-- tests that need root: begin -->$/,/^<!-- tests that need root: end -->$/p' "$readme" |
  grep -oE '`[A-Za-z]+\.[A-Za-z]+`' | tr -d '`')
# From the GoogleTest programs themselves: a ctest -N here would write over the log of the ctest
# run that this test is part of.
known=$(for program in "$build_dir"/tests/*-tests; do
  [ -x "$program" ] && "$program" --gtest_list_tests 2>/dev/null
done | awk '/^[^ ]/ { suite = $1; next } { print suite $1 }')
[ -n "$needing" ] || fail "the README names no test that needs root"
for name in $needing; do
  grep -qxF "$name" <<<"$known" && pass "the test $name, which the README says needs root, is a test here" \
    || fail "the README names a test that needs root, $name, which is not a test here"
done

echo "readme: $passes passed, $failures failed"
[ "$failures" = 0 ]
