#!/usr/bin/env bash
# The bridge's layering, checked from its include lines (well under a second):
#  1. Only winccoaApis/src/platform/ includes the platforms' headers (oa/...,
#     tav/...); the rest of the bridge reaches them through that folder.
#  2. The folders below winccoaApis/src/ form layers: a folder includes its own
#     headers and those of the folders below it in LAYERS, never one above or
#     beside it. base/ (the log, the clock, the process-wide values) is the
#     ground floor: every folder above uses it, it uses none of them.
#     Within dpaccess/ the manager uses the rest of the folder, and a DP sees
#     the manager through DPManager only: no file of the folder but
#     ApiManager.cxx includes ApiManager.hxx (FOLDER_TOPS).
#  3. A test program either tests the bridge (includes its headers, reaches the
#     platforms through platform/) or plays another peer of the system (includes
#     the platforms' headers and links their libraries), never both in one file.
# Prints every breach as FILE:LINE: reason and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

src=winccoaApis/src
tests=winccoaApis/tests
# From the top down.
LAYERS="shell config receive items redu dpaccess base platform"
# Headers that their folder includes from their own .cxx only.
FOLDER_TOPS="dpaccess/ApiManager.hxx"

grep -rnE --include='*.cxx' --include='*.hxx' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$src" "$tests" |
  awk -v layers="$LAYERS" -v tops="$FOLDER_TOPS" -v src="$src/" -v tests="$tests/" '
    function breach(text) {
      print file ":" line ": " text
      failed = 1
    }
    function under(prefix) { return substr(file, 1, length(prefix)) == prefix }
    BEGIN {
      count = split(layers, names, " ")
      for (i = 1; i <= count; ++i) rank[names[i]] = i
      split(tops, tips, " ")
      for (i in tips) isTop[tips[i]] = 1
    }
    {
      file = $0
      sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest
      sub(/:.*/, "", line)
      header = rest
      sub(/^[^<"]*[<"]/, "", header)
      sub(/[>"].*/, "", header)
      folder = header
      sub(/\/.*/, "", folder)
      platform = folder == "oa" || folder == "tav"
      bridge = folder in rank

      if (under(tests)) {
        if (platform) peer[file] = line
        if (bridge) tested[file] = line
        next
      }
      own = substr(file, length(src) + 1)
      leaf = own
      sub(/\.[ch]xx$/, ".hxx", leaf)
      sub(/\/.*/, "", own)
      if ((header in isTop) && folder == own && leaf != header) {
        breach("includes " header ", which its folder uses from its own .cxx only")
      }
      if (platform) {
        if (own != "platform") breach("includes " header "; the platforms are reached through platform/")
      } else if (bridge && folder != own && rank[folder] <= rank[own]) {
        breach(own "/ includes " header ", but " folder "/ is not below " own "/ (" layers ")")
      }
    }
    END {
      for (f in peer) {
        if (f in tested) {
          file = f
          line = peer[f]
          breach("includes the platforms and the bridge; a test does one or the other")
        }
      }
      exit failed
    }'
