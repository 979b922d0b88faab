#!/usr/bin/env bash
# clang-tidy with the root .clang-tidy over the project's sources.
#   tools/tidy.sh BUILD_DIR         the .cxx files that differ from TIDY_BASE (committed or
#                                   not, and new ones); a changed header adds nothing (fast)
#   tools/tidy.sh BUILD_DIR --all   every source of the compilation database
# BUILD_DIR holds the compile_commands.json of a build (every build exports one).
# TIDY_BASE defaults to the merge-base with the branch's upstream, or HEAD~1
# when it has none. JOBS clang-tidy processes run at a time (default: nproc).
# Prints every finding and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

usage() { sed -n '2,9p' "$0" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
mode=${2:-changed}
case "$mode" in changed | --all) ;; *) usage ;; esac
[ -f "$build/compile_commands.json" ] || { echo "tidy: no $1/compile_commands.json" >&2; exit 2; }
JOBS=${JOBS:-$(nproc)}

default_base() {
  if git rev-parse -q --verify '@{upstream}' >/dev/null 2>&1; then
    git merge-base HEAD '@{upstream}'
  else
    git rev-parse HEAD~1
  fi
}

changed_sources() {
  { git diff --name-only --diff-filter=d "$base" -- '*.cxx'
    git ls-files --others --exclude-standard -- '*.cxx'; } | sort -u
}

# run-clang-tidy takes regular expressions on the paths of the database.
regex_of() { printf '%s' "$1" | sed 's/[.[\*^$+?(){}|]/\\&/g'; }
# The project's own sources only: what the build fetched or generated is not ours.
sources='(tav|oaplatform|winccoaApis|console|toolsupport|testsupport)/'
if [ "$mode" = --all ]; then
  filter=("^$(regex_of "$ROOT")/$sources")
else
  base=${TIDY_BASE:-$(default_base)}
  git rev-parse -q --verify "$base^{commit}" >/dev/null || { echo "tidy: no commit $base" >&2; exit 2; }
  mapfile -t changed < <(changed_sources | grep -E "^$sources" || true)
  # A source this build does not compile (a fuzz target in a gcc build) is
  # named, not silently passed.
  files=()
  for f in "${changed[@]}"; do
    if grep -qF "\"file\": \"$ROOT/$f\"" "$build/compile_commands.json"; then
      files+=("$f")
    else
      echo "tidy: $f is not in $1/compile_commands.json, not checked"
    fi
  done
  if [ ${#files[@]} -eq 0 ]; then
    echo "tidy: no changed sources"
    exit 0
  fi
  filter=()
  for f in "${files[@]}"; do filter+=("^$(regex_of "$ROOT/$f")\$"); done
  echo "tidy: ${#files[@]} changed sources"
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
# clang reads the commands of a gcc build: a warning option only gcc knows is no finding.
run-clang-tidy -p "$build" -j "$JOBS" -quiet -extra-arg=-Wno-unknown-warning-option "${filter[@]}" >"$log" 2>&1 || status=$?
# Plain text without the per-unit noise: the command lines and the count of
# warnings from system headers that the filter hid.
sed -e 's/\x1b\[[0-9;]*m//g' "$log" |
  grep -vE '^(clang-tidy(-[0-9]+)? .* -quiet |[0-9]+ warnings? generated\.$)' || true
if [ $status -ne 0 ]; then
  echo "tidy: findings (above)" >&2
  exit 1
fi
echo "tidy: clean"
