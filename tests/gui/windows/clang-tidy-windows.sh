#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the sources of ours that the Linux pass does not see as the
# Windows build compiles them: every file with Windows code (the Windows folders, a _WIN32 branch,
# a Windows header), with our headers checked as they include them.
#   tests/gui/windows/clang-tidy-windows.sh [BUILD-DIR]     (default build/windows)
# Clang does not find the C++ headers of Debian's "posix" MinGW compiler by itself: they are
# passed in, in the compiler's own search order.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build/windows}
jobs=${JOBS:-$(nproc)}

# GCC's own warning options (-Wno-restrict) mean nothing to clang.
extra_args=(-extra-arg=-Wno-unknown-warning-option)
while read -r dir; do
  case $dir in
    */c++*) extra_args+=("-extra-arg=-isystem$dir") ;;
  esac
done < <(echo | x86_64-w64-mingw32-g++-posix -x c++ -E -v - 2>&1 |
  sed -n '/#include <...> search starts here/,/End of search/p' | sed -n 's/^ //p')

# Our sources the Windows build compiles (its compile database) that hold Windows code: a _WIN32
# branch or a Windows header, directly or through a header of ours.
windows_code='_WIN32|<windows\.h>'
mapfile -t headers < <(git ls-files -- '*.h' | xargs grep -lE "$windows_code" || true)
include_pattern=$windows_code
for header in "${headers[@]}"; do include_pattern+="|#include \"${header//./\\.}\""; done
mapfile -t compiled < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root) and not path.startswith(root + "build/") and path.endswith(".cpp"):
        print(path[len(root):])' "$build/compile_commands.json" | sort -u)
[ ${#compiled[@]} -gt 0 ] || { echo "clang-tidy-windows: nothing compiled in $build" >&2; exit 1; }
mapfile -t files < <({
  printf '%s\n' "${compiled[@]}" | grep -E '(^|/)windows/' || true
  grep -lE "$include_pattern" "${compiled[@]}" || true
} | sort -u)
# run-clang-tidy takes a pattern of the files to check.
pattern="^$PWD/($(IFS='|'; echo "${files[*]}" | sed 's/\./\\./g'))\$"

log=$build/clang-tidy.log
if ! run-clang-tidy -p "$build" -j "$jobs" -quiet "${extra_args[@]}" \
  -header-filter="^$PWD/(core|cli|gui|tools|bench|fuzz|tests)/" "$pattern" > "$log" 2>&1; then
  grep -E 'error:|warning:' "$log"
  exit 1
fi
echo "clang-tidy (Windows): clean, ${#files[@]} files"
