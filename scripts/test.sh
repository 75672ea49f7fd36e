#!/usr/bin/env bash
# Installs what is missing (the test and analysis tools on top of what building needs), then
# builds and runs every test: a normal build with warnings as errors and clang-tidy over it, the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the thread tests under
# ThreadSanitizer, the Debian package and its checks, the Windows build with its tests under
# Wine, the web page in headless Chromium, and each fuzz target for half a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --test
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
# The tests mostly wait (on timers, on the programs they start), a few percent of the CPU when
# they run as many at once as there are cores: more of them at once than cores.
testJobs=$((jobs * 2 > 16 ? jobs * 2 : 16))

# The suite must leave the work tree as it found it: what git sees now (nothing, in CI) is
# compared with what it sees after the last stage. Untracked files count; ignored ones (build/)
# do not.
tree_before=$(git status --porcelain --untracked-files=all)
check_tree_unchanged() {
  local tree_after
  tree_after=$(git status --porcelain --untracked-files=all)
  if [ "$tree_after" != "$tree_before" ]; then
    echo "The test suite changed the work tree; left behind (git status --porcelain):"
    diff <(printf '%s\n' "$tree_before") <(printf '%s\n' "$tree_after") | sed -n 's/^> /  /p'
    exit 1
  fi
  echo "work tree: unchanged"
}

# Each stage's time, printed at the end (the README's table of stage times comes from it).
stage_names=()
stage_seconds=()
stage_started=$SECONDS
stage() {
  if [ ${#stage_names[@]} -gt 0 ]; then stage_seconds+=($((SECONDS - stage_started))); fi
  stage_names+=("$1")
  stage_started=$SECONDS
  echo "=== $1"
}
report_stages() {
  stage_seconds+=($((SECONDS - stage_started)))
  echo "=== stage times"
  local index
  for index in "${!stage_names[@]}"; do
    printf '%-12s %5d s\n' "${stage_names[$index]}" "${stage_seconds[$index]}"
  done
  printf '%-12s %5d s\n' all "$SECONDS"
}

# suite NAME [CTEST-ARGS...] -- [CMAKE-ARGS...] [-- TARGETS...]: without targets, all is built.
suite() {
  local name=$1 ctest_args=() cmake_args=() targets=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  stage "$name"
  # Line tables only (-g1): sanitizer reports and backtraces keep file and line, and the builds
  # take a fifth less disk and less time than with full debug information.
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DLOADER_WERROR=ON "${cmake_args[@]}" >/dev/null
  cmake --build "build/$name" -j "$jobs" ${targets[@]+--target "${targets[@]}"}
  ctest --test-dir "build/$name" --output-on-failure -j "$testJobs" "${ctest_args[@]}"
}

suite test -LE qemu -- -DLOADER_BUILD_BENCH=ON
check_tree_unchanged

# The programs against the real USB HID stack, each front end in a QEMU guest of its own
# (tests/qemu): the guests need nothing of each other and wait on their programs much of the
# time, so they boot side by side, even on two cores. Beside them, at the lowest priority, the
# static checks (.clang-tidy) on every source of ours that the normal build compiles, and on our
# headers as they include them: the guests keep the CPU they would have alone, and clang-tidy
# takes what they leave (the last guest, the browser's, keeps one core busy).
# clang-tidy reads each target's sources as one unity file (build/tidy, only configured): the
# system and test library headers are parsed and matched once a target, not once a file, which
# takes 40% less time. A finding still names our own file and line. The unity files themselves
# include .cpp files, which bugprone-suspicious-include would report, so that check is off here.
# The station's guest (label "long", minutes of plugging) runs beside the Windows stage instead.
stage qemu+tidy
ctest --test-dir build/test --output-on-failure -L qemu -LE long -j "${LOADER_QEMU_JOBS:-16}" \
  >build/qemu.log 2>&1 &
guests=$!
ours="^$PWD/(core|cli|gui|tools|bench|fuzz|tests)/"
cmake -S . -B build/tidy -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLOADER_BUILD_BENCH=ON \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
tidyStatus=0
nice -n 19 run-clang-tidy -p build/tidy -j "$jobs" -quiet -checks=-bugprone-suspicious-include \
  -header-filter="$ours" "$ours|^$PWD/build/tidy/.*/Unity/unity_" \
  >build/clang-tidy.log 2>&1 || tidyStatus=$?
tidySeconds=$((SECONDS - stage_started))
guestsStatus=0
wait "$guests" || guestsStatus=$?
cat build/qemu.log
[ "$tidyStatus" = 0 ] || { grep -E 'error:|warning:' build/clang-tidy.log; exit 1; }
echo "clang-tidy: clean ($tidySeconds s, beside the guests)"
[ "$guestsStatus" = 0 ] || exit 1
# The QEMU scenarios ran above: the guest runs the same programs, so booting it again
# under the sanitizers finds nothing new; nor do the checks of the install layout and the scripts.
# The sanitizer builds compile each target's sources as one (a unity build): the headers are
# read once a target, not once a file. The normal build above compiles file by file, so an include
# one file lacks still fails there; two files of one target with private helpers of the same name
# fail here, and want names of their own. Their libraries are shared ones: each of seventy test
# programs would otherwise carry its own instrumented copy (the ASan build: 0.73 GB of disk
# instead of 1.75 GB).
sanitizer_build=(-DLOADER_BUILD_BENCH=OFF -DCMAKE_UNITY_BUILD=ON -DBUILD_SHARED_LIBS=ON)
suite asan -LE 'qemu|packaging|scripts' -- -DLOADER_SANITIZE=address,undefined "${sanitizer_build[@]}"
# A machine's free disk may be a few gigabytes: what no later stage needs goes once its stage has
# passed (the sanitizer builds, about 0.8 GB together; the package's build, 0.3 GB; each Wine
# prefix, about 700 MB).
rm -rf build/asan
suite tsan -L thread -- -DLOADER_SANITIZE=thread "${sanitizer_build[@]}" \
  -- Port1CommsTest reader_download_tests cli_run_tests fault_sweep_tests outcome_tests
rm -rf build/tsan

# The Debian package, built as scripts/package.sh builds it, and checked. The suite's one Release
# build: warnings are errors here too (optimisation brings warnings of its own).
stage package
LOADER_WERROR=ON scripts/package.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)
tests/packaging/check-package.sh "build/package/application-loader_${version}_amd64.deb" "$version"
rm -rf build/package

# The Windows cross build, its test programs under Wine, the icon and version information read
# back, the Windows guide free of Linux paths, the window at three screen settings, the
# installer's round trip, the Windows command-line loader against the Linux one (same reports,
# output and exit codes), the Windows programs under Wine in the QEMU guest against a real USB
# HID device (tests/qemu/wine-scenario.sh: here, not in ctest, as it needs both builds; it runs
# beside the others), and
# clang-tidy over what only it compiles.
stage windows
# The station's guest needs only the normal build, and waits on its guest most of its minutes:
# it runs beside the whole stage.
ctest --test-dir build/test --output-on-failure -L long >build/station-guest.log 2>&1 &
stationGuest=$!
scripts/build-windows.sh
# The Wine guest takes minutes, mostly waiting on Wine in an emulated CPU: it runs beside the
# other Windows checks.
tests/qemu/qemu-test.sh --bin-dir build/test/bin --windows-bin-dir build/windows/bin \
  --work-dir build/windows/qemu windows-under-wine >build/windows/qemu.log 2>&1 &
wineGuest=$!
# clang-tidy over what only the Windows build compiles, at the lowest priority beside the checks
# below, which wait on Wine much of the time.
nice -n 19 tests/gui/windows/clang-tidy-windows.sh build/windows >build/windows/clang-tidy.out 2>&1 &
windowsTidy=$!
# The build's own prefix (the sample image's program ran in it) is not used again.
rm -rf build/windows/wine-prefix
tests/gui/windows/run-wine-tests.sh build/windows
# The comparison runs in the Wine tests' prefix, which then goes.
tests/gui/windows/compare-with-linux.sh build/test/bin build/windows/bin
rm -rf build/windows/wine-tests
tests/gui/windows/check-resources.py build/windows
tests/gui/windows/check-guide.sh build/windows
tests/gui/windows/scaling-test.sh build/windows
rm -rf build/windows/wine-scaling
tests/gui/windows/installer-test.sh build/windows
rm -rf build/windows/wine-installer
wait "$wineGuest" || { cat build/windows/qemu.log; exit 1; }
cat build/windows/qemu.log
wait "$stationGuest" || { cat build/station-guest.log; exit 1; }
cat build/station-guest.log
wait "$windowsTidy" || { cat build/windows/clang-tidy.out; exit 1; }
cat build/windows/clang-tidy.out

# The web page: the form built with Emscripten, in Debian's Chromium headless, its reports
# compared with the command-line loader's of the normal build.
stage web
scripts/build-web.sh
tests/web/run-web-tests.sh build/web build/test/bin

# Every fuzz target for half a minute from its committed seeds (clang, libFuzzer), side by side:
# on two cores, six targets take three rounds. A longer hunt is fuzz/run-fuzz.sh SECONDS by hand.
stage fuzz
fuzz/run-fuzz.sh 30
check_tree_unchanged
report_stages
