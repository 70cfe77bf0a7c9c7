# Shared by the CI steps: install what a step needs and lacks, once (tools/need-packages).
#   need_packages [--for run|test|package] [PACKAGE...]
# --for names a purpose whose packages debian/control's Build-Depends lists; the PACKAGEs are the
# step's own tools, which no build or test needs, never one of those.
ci_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

need_packages() {
  "$ci_source_dir/tools/need-packages" "$@"
}
