#!/usr/bin/env bash
# Where the tools' --version comes from: the build tree's tools print the
# project's version written at configure, whatever the rkfind they would
# run says; the source tree's tools, which have no such file, ask the rkfind
# they run (here one that claims another version, so that a version written
# anywhere in the Python cannot pass).
#
# The native programs (NATIVE...) carry the project's version compiled in,
# and ignore --rkfind.
#
# Usage: tools_version_test.sh SOURCE_TOOLS BUILD_TOOLS VERSION [NATIVE...]
set -euo pipefail

source_tools=$1 build_tools=$2 version=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
claimed=9.8.7
printf '#!/bin/sh\necho "rkfind %s"\n' "$claimed" >"$scratch/claiming-rkfind"
chmod +x "$scratch/claiming-rkfind"
failures=0
expect() { # tool folder, expected version
  local tool=$1 wanted=$2 printed
  printed=$("$tool" --rkfind "$scratch/claiming-rkfind" --version 2>&1) || true
  if [[ $printed != "$(basename "$tool") $wanted" ]]; then
    echo "FAIL: $tool --version printed '$printed', not '$(basename "$tool") $wanted'"
    failures=$((failures + 1))
  fi
}
for name in rkfind-parallel; do
  expect "$build_tools/$name" "$version"
  expect "$source_tools/$name" "$claimed"
done
for native in "$@"; do
  expect "$native" "$version"
done
((failures == 0))
