#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the
# address and undefined-behaviour sanitizer build, the thread sanitizer build
# of the concurrency tests, and a bounded fuzzing run of every parser of
# outside input.
#
# Every build goes through ccache (its cache is outside the clone: CCACHE_DIR
# when set, else ~/.cache/ccache; a second clone in another folder hits what
# the first one stored) and links with mold; see CMakeLists.txt.
#
# The sanitizer builds are compiled at a low priority (nice 10) while the tests of
# the stage before them run: most tests wait on real time (live sources,
# timers, child processes), and the processor time they leave is the build's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs=$(nproc)
export LUMRA_FAST_BUILD=ON
# Most tests wait on real time rather than on the processor, so more of
# them run at once than there are cores.
test_jobs=$((jobs * 3))

# Every stage treats warnings as errors. The normal stage is the optimised
# Release build a packager makes (g++), with the tests, so that warnings that
# only -O3 brings out are caught here. The sanitizer builds use clang at -O0,
# which compiles them several times faster than g++; the address sanitizer's
# build also holds the fuzz targets.
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
configure() {  # configure <dir> <cmake args...>
  local dir="$1"; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$werror" "$@" >/dev/null
}
configure build -DCMAKE_BUILD_TYPE=Release
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DLUMRA_SANITIZE=address \
  -DLUMRA_FUZZ=ON
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DLUMRA_SANITIZE=thread

# Each stage says when it starts, and at its end how long its build took
# (for a build made in the background, also how long the stage waited for
# it) and how long its tests took.
stage() { echo "== $1 (at ${SECONDS} s)"; stage_name="$1"; stage_start=$SECONDS; }
tested() {  # tested <build text>
  echo "== $stage_name: build $1, tests $((SECONDS - tests_start)) s"
}

stage "Release"
cmake --build "$root/build" -j "$jobs"
build_text="$((SECONDS - stage_start)) s"

# The sanitizer builds, one after the other, in the background at a low
# priority; each leaves its time in <dir>/.build-seconds, or its log in
# <dir>/.build-failed.
logs="$(mktemp -d)"
background_builds() {
  for dir in build-asan build-tsan; do
    local start=$SECONDS
    if ! nice -n 10 cmake --build "$root/$dir" -j "$jobs" >"$logs/$dir.log" 2>&1; then
      cp "$logs/$dir.log" "$logs/$dir.failed"
      return 1
    fi
    echo $((SECONDS - start)) >"$logs/$dir.seconds"
  done
}
# In a process group of its own (job control on while it starts), so that
# the script's end stops the whole build with it.
set -m
background_builds &
builder=$!
set +m
trap 'kill -- -"$builder" 2>/dev/null || true; wait "$builder" 2>/dev/null || true; rm -rf "$logs"' EXIT

tests_start=$SECONDS
(cd "$root/build" && ctest --output-on-failure -j "$test_jobs")
tested "$build_text"

# wait_build <dir>: waits for the background build of dir; on failure shows
# its log and ends the script.
wait_build() {
  local dir="$1" waited=$SECONDS
  until [[ -f "$logs/$dir.seconds" ]]; do
    if [[ -f "$logs/$dir.failed" ]]; then
      tail -n 200 "$logs/$dir.failed"
      echo "the $dir build failed" >&2
      exit 1
    fi
    if ! kill -0 "$builder" 2>/dev/null && [[ ! -f "$logs/$dir.seconds" ]]; then
      echo "the background build ended without building $dir" >&2
      exit 1
    fi
    sleep 1
  done
  build_text="$(cat "$logs/$dir.seconds") s in the background, $((SECONDS - waited)) s waited"
}

# Recordings of live sources take their length in real time (label
# realtime); they run in the normal stage only. The thread sanitizer runs the
# tests labelled tsan: the unit tests of threaded folders, the front end,
# shutdown and the start/stop storm (tests/suite_tests.cmake). Tests that
# run the server under strace (label traced) are left out of the address
# sanitizer's stage: LeakSanitizer cannot work in a process under ptrace.
stage "ASan+UBSan"
wait_build build-asan
tests_start=$SECONDS
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$test_jobs" \
  -LE "realtime|traced")
tested "$build_text"

stage "TSan"
wait_build build-tsan
tests_start=$SECONDS
(cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$test_jobs" -L tsan)
tested "$build_text"

# Every parser of outside input has a fuzz target (tests/fuzz, built in the
# address sanitizer's tree); run.sh shares one fixed budget of 60 s between
# them and stops at the first finding.
stage "fuzzing (bounded)"
"$root/tests/fuzz/run.sh" "$root/build-asan" 60
echo "== fuzzing: $((SECONDS - stage_start)) s"

echo "all tests passed in ${SECONDS} s"
