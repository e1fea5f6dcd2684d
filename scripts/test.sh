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
# Two lanes run at once. The first, at normal priority: the Release build,
# its tests, then the fuzzing. The second, at a low priority (nice 10): the
# sanitizer builds and their tests. Most tests wait on real time (live
# sources, timers, child processes), and the processor time they leave is
# the second lane's; its output is kept and shown at its end.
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
# only -O3 brings out are caught here. The sanitizer builds use clang at -O0
# with each library and each folder's tests as one translation unit and only
# line tables for debug information (all that a sanitizer's report needs),
# which compiles them several times faster; the address sanitizer's build
# also holds the fuzz targets.
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
configure() {  # configure <dir> <cmake args...>
  local dir="$1"; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$werror" "$@" >/dev/null
}
sanitizer_args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DLUMRA_UNITY_LIBS=ON
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)
configure build -DCMAKE_BUILD_TYPE=Release
configure build-asan "${sanitizer_args[@]}" -DLUMRA_SANITIZE=address -DLUMRA_FUZZ=ON
configure build-tsan "${sanitizer_args[@]}" -DLUMRA_SANITIZE=thread

# stage <name> <build dir> <test command...>: builds, runs the tests in the
# build folder, and says how long each took and when the stage ended.
stage() {
  local name="$1" dir="$2"; shift 2
  local start=$SECONDS
  echo "== $name (at ${SECONDS} s)"
  cmake --build "$root/$dir" -j "$jobs"
  local built=$SECONDS
  [[ "$dir" == build-asan ]] && touch "$lane/asan-built"
  (cd "$root/$dir" && "$@")
  echo "== $name: build $((built - start)) s, tests $((SECONDS - built)) s (ended at ${SECONDS} s)"
}

# Recordings of live sources take their length in real time (label
# realtime); they run in the normal stage only. The thread sanitizer runs the
# tests labelled tsan: the unit tests of threaded folders, the front end,
# shutdown and the start/stop storm (tests/test_kinds.cmake). Tests that run
# the server under strace (label traced) are left out of the address
# sanitizer's stage: LeakSanitizer cannot work in a process under ptrace.
sanitizer_lane() {
  renice -n 10 -p "$BASHPID" >/dev/null
  stage "ASan+UBSan" build-asan env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$test_jobs" -LE "realtime|traced"
  stage "TSan" build-tsan env TSAN_OPTIONS=halt_on_error=1 \
    ctest --output-on-failure -j "$test_jobs" -L tsan
}

lane="$(mktemp -d)"
# In a process group of its own (job control on while it starts), so that
# the script's end stops the whole lane with it.
set -m
(
  status=0
  sanitizer_lane >"$lane/log" 2>&1 || status=$?
  echo "$status" >"$lane/status"
) &
sanitizers=$!
set +m
trap 'kill -- -"$sanitizers" 2>/dev/null || true; wait "$sanitizers" 2>/dev/null || true; rm -rf "$lane"' EXIT

# show_lane: the sanitizer lane's output; ends the script when it failed.
show_lane() {
  wait "$sanitizers" || true
  echo "== the sanitizer lane's output:"
  cat "$lane/log"
  if [[ "$(cat "$lane/status" 2>/dev/null)" != 0 ]]; then
    echo "the sanitizer lane failed" >&2
    exit 1
  fi
}

stage "Release" build ctest --output-on-failure -j "$test_jobs"

# Every parser of outside input has a fuzz target (tests/fuzz, built in the
# address sanitizer's tree); run.sh shares one fixed budget of 60 s between
# them and stops at the first finding.
echo "== fuzzing (bounded): waiting for the address sanitizer's build (at ${SECONDS} s)"
until [[ -f "$lane/asan-built" ]]; do
  if [[ -f "$lane/status" ]]; then show_lane; fi
  sleep 1
done
fuzz_start=$SECONDS
"$root/tests/fuzz/run.sh" "$root/build-asan" 60
echo "== fuzzing: $((SECONDS - fuzz_start)) s (ended at ${SECONDS} s)"

show_lane
echo "all tests passed in ${SECONDS} s"
