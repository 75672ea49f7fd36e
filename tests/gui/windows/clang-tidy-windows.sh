#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the sources of ours that the Linux pass does not see as the
# Windows build compiles them: the Windows-only folders, and every file with a Windows branch.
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

mapfile -t files < <({
  ls gui/windows/*.cpp tests/gui/windows/*.cpp
  grep -rlE '_WIN32' app image protocol device tools tests --include='*.cpp'
} | sort -u)
# run-clang-tidy takes a pattern of the files to check.
pattern="^$PWD/($(IFS='|'; echo "${files[*]}" | sed 's/\./\\./g'))\$"

log=$build/clang-tidy.log
if ! run-clang-tidy -p "$build" -j "$jobs" -quiet "${extra_args[@]}" "$pattern" > "$log" 2>&1; then
  grep -E 'error:|warning:' "$log"
  exit 1
fi
echo "clang-tidy (Windows): clean, ${#files[@]} files"
