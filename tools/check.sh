#!/usr/bin/env bash
# Static checks of the sources:
#   tools/check.sh BUILD_DIR   clang-format (no changes needed), clang-tidy
#                              and cppcheck over BUILD_DIR/compile_commands.json,
#                              and pyflakes over the Python; fails on any finding
#   tools/check.sh --python    pyflakes alone
#   tools/check.sh --format    reformats the sources in place
# The tools can be overridden with CLANG_FORMAT, CLANG_TIDY, CPPCHECK and
# PYFLAKES.
set -uo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
pyflakes=${PYFLAKES:-pyflakes3}
clang_tidy=${CLANG_TIDY:-clang-tidy}
cppcheck=${CPPCHECK:-cppcheck}
jobs=${JOBS:-2}

# Every C++ file of the project, build folders left out.
sources() {
  local dirs=()
  for dir in src tests bench fuzz; do [[ -d $dir ]] && dirs+=("$dir"); done
  find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' \) | sort
}

# Every Python file of the project: the modules, and the scripts that name
# python in their first line (the tools have no .py suffix).
python_files() {
  local dirs=()
  for dir in tools tests bench; do [[ -d $dir ]] && dirs+=("$dir"); done
  find "${dirs[@]}" -type f -not -path '*/__pycache__/*' | sort | while read -r file; do
    if [[ $file == *.py ]] || head -n 1 "$file" | grep -q '^#!.*python'; then
      echo "$file"
    fi
  done
}

# pyflakes finds unused and undefined names; where it is missing, the check
# is skipped (and says so) rather than failed, as on a machine without it.
check_python() {
  echo "== pyflakes"
  if ! command -v "$pyflakes" >/dev/null; then
    echo "pyflakes: skipped, $pyflakes is not installed (Debian package python3-pyflakes)"
    return 0
  fi
  if python_files | xargs "$pyflakes"; then
    echo "pyflakes: clean"
  else
    return 1
  fi
}

if [[ ${1:-} == --python ]]; then
  check_python
  exit
fi

if [[ ${1:-} == --format ]]; then
  sources | xargs "$clang_format" -i
  exit
fi

build_dir=${1:?usage: tools/check.sh BUILD_DIR | --python | --format}
# Absolute, since cppcheck matches its file filters against the paths it
# derives from the project file's location.
build_dir=$(cd "$build_dir" && pwd) || exit 2
database=$build_dir/compile_commands.json
if [[ ! -f $database ]]; then
  echo "no $database: configure the build first" >&2
  exit 2
fi
status=0

echo "== clang-format"
if sources | xargs "$clang_format" --dry-run -Werror; then
  echo "formatting: clean"
else
  echo "formatting: run tools/check.sh --format (or make format)"
  status=1
fi

echo "== clang-tidy"
# The project's own translation units from the compilation database (which
# lists exactly what this build compiles, with its flags).
root=$(pwd)
units=$(python3 - "$database" "$root" <<'PY'
import json, os, sys
database, root = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(database)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] in ("src", "tests", "bench", "fuzz") and rel not in seen:
        seen.add(rel)
        print(path)
PY
)
if [[ -z $units ]]; then
  echo "clang-tidy: no source files in $database"
  status=1
elif printf '%s\n' "$units" |
    xargs -P "$jobs" -n 1 "$clang_tidy" -p "$build_dir" --quiet 2>/dev/null; then
  echo "clang-tidy: clean"
else
  status=1
fi

echo "== cppcheck"
# The googletest and posix library descriptions let cppcheck understand the
# test macros and the system calls; no finding is suppressed.
if "$cppcheck" --project="$database" --enable=warning,performance,portability \
    --error-exitcode=1 --inline-suppr --quiet -j "$jobs" \
    --library=googletest --library=posix \
    --file-filter="$root/src/*" --file-filter="$root/tests/*" \
    --file-filter="$root/bench/*" --file-filter="$root/fuzz/*"; then
  echo "cppcheck: clean"
else
  status=1
fi

check_python || status=1

exit "$status"
