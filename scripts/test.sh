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
# Priorities: the Release stage's recordings of live sources (label
# realtime) take their length in real time and use little of the processor,
# but a recording that waits for it starts late and comes out short. They
# run in the background from the end of the Release build to the end of the
# script, at the normal priority. The stages' other tests run one after
# another in the foreground: the Release stage's other tests at the normal
# priority too (several wait on ffmpeg runs of at most 3 seconds), then the
# browser tests (label browser; chromium keeps both cores busy) at nice 5,
# then the sanitizers' tests at nice 10, with the bounded fuzzing beside
# them at the same priority (at a lower one it got so little of the
# processor that some targets ran a few dozen inputs). The sanitizer builds
# are compiled in the background from the start at nice 10. A sanitizer's
# tests that run beside the Release stage's other tests are slowed past
# their time limits (the 3-second ffmpeg probe).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs=$(nproc)
export LUMRA_FAST_BUILD=ON
# Most tests wait on real time rather than on the processor, so more of
# them run at once than there are cores.
test_jobs=$((jobs * 3))

# Every stage treats warnings as errors. The normal stage is the optimised
# Release build of a packager (g++ at -O3), with the tests, so that warnings
# that only -O3 brings out are caught here. The sanitizer builds use clang at
# -O0 with only line tables for debug information (all that a sanitizer's
# report needs), which compiles them several times faster, and from
# precompiled headers (LUMRA_PCH, on with LUMRA_FAST_BUILD); the address
# sanitizer's build also holds the fuzz targets. Every build compiles the
# tests as a few units at -O0 (LUMRA_QUICK_TESTS, on with LUMRA_FAST_BUILD).
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
configure() {  # configure <dir> <cmake args...>
  local dir="$1"; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$werror" "$@" >/dev/null
}
# Every build compiles each library as one translation unit
# (LUMRA_UNITY_LIBS): at -O3 that halves the libraries' compile time.
sanitizer_args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only)
configure build -DCMAKE_BUILD_TYPE=Release -DLUMRA_UNITY_LIBS=ON -DLUMRA_BROWSER_TESTS=ON
configure_sanitizer() {  # configure_sanitizer <dir>
  case "$1" in
    build-asan) configure build-asan "${sanitizer_args[@]}" -DLUMRA_UNITY_LIBS=ON \
      -DLUMRA_SANITIZE=address -DLUMRA_FUZZ=ON ;;
    build-tsan) configure build-tsan "${sanitizer_args[@]}" -DLUMRA_UNITY_LIBS=ON \
      -DLUMRA_SANITIZE=thread ;;
  esac
}

# build_in_background: configures build-asan (a few seconds) and builds it
# at nice 10, then build-tsan; each leaves its time in $work/<dir>.seconds,
# or its log in $work/<dir>.failed.
work="$(mktemp -d)"
build_in_background() {
  local dir start
  for dir in build-asan build-tsan; do
    start=$SECONDS
    if ! { configure_sanitizer "$dir" && nice -n 10 cmake --build "$root/$dir" -j "$jobs"; } \
      >"$work/$dir.log" 2>&1; then
      mv "$work/$dir.log" "$work/$dir.failed"
      return 1
    fi
    echo $((SECONDS - start)) >"$work/$dir.seconds"
  done
}

# wait_build <dir>: waits for the background build of dir; on failure shows
# its log and ends the script.
wait_build() {
  local dir="$1" waited=$SECONDS
  # Nothing in the foreground runs while it waits: the build goes on at the
  # normal priority (the next one the builder starts is at nice 10 again).
  # A user who may not raise a priority keeps nice 10.
  if [[ ! -f "$work/$dir.seconds" ]]; then
    renice -n 0 -g "$builder" >/dev/null 2>&1 || true
  fi
  until [[ -f "$work/$dir.seconds" ]]; do
    if [[ -f "$work/$dir.failed" ]]; then
      tail -n 200 "$work/$dir.failed"
      echo "the $dir build failed" >&2
      exit 1
    fi
    if ! kill -0 "$builder" 2>/dev/null && [[ ! -f "$work/$dir.seconds" ]]; then
      echo "the background build ended without building $dir" >&2
      exit 1
    fi
    sleep 1
  done
  build_text="$(cat "$work/$dir.seconds") s in the background, $((SECONDS - waited)) s waited"
}

stage() { echo "== $1 (at ${SECONDS} s)"; stage_name="$1"; }
tested() { echo "== $stage_name: build $build_text, tests $((SECONDS - tests_start)) s (ended at ${SECONDS} s)"; }

# They start at once, and take the gaps of the Release build too. In a
# process group of their own (job control on while they start), so that the
# script's end stops them with it.
set -m
build_in_background &
builder=$!
set +m
fuzzer=""
background=""
trap 'for p in $builder $fuzzer $background; do kill -- -"$p" 2>/dev/null || true; done; wait; rm -rf "$work"' EXIT

stage "Release"
start=$SECONDS
cmake --build "$root/build" -j "$jobs"
build_text="$((SECONDS - start)) s"

tests_start=$SECONDS
# in_background <name> <niceness> <ctest arguments...>: runs ctest in the
# Release tree in a process group of its own; its output goes to
# $work/<name>.log, its exit status to $work/<name>.status and the times it
# started and ended to $work/<name>.started and .ended. Its process group goes into $background.
in_background() {
  local name="$1" niceness="$2"
  shift 2
  echo "$SECONDS" >"$work/$name.started"
  set -m
  (
    status=0
    (cd "$root/build" && nice -n "$niceness" ctest --output-on-failure -j "$test_jobs" "$@") \
      >"$work/$name.log" 2>&1 || status=$?
    echo "$status" >"$work/$name.status"
    echo "$SECONDS" >"$work/$name.ended"
  ) &
  background="$background $!"
  set +m
}
# reported <name> <title>: waits for a background run, shows its output and
# its time, and ends the script when it failed.
reported() {
  local name="$1" title="$2" started
  started="$(cat "$work/$name.started")"
  echo "== $title (from ${started} s, in the background)"
  until [[ -f "$work/$name.ended" ]]; do sleep 1; done
  cat "$work/$name.log"
  if [[ "$(cat "$work/$name.status")" != 0 ]]; then
    echo "$title: a test failed" >&2
    exit 1
  fi
  echo "== $title: tests $(($(cat "$work/$name.ended") - started)) s" \
    "(ended at $(cat "$work/$name.ended") s)"
}
# The recordings of live sources, the browser test that records one among
# them, at most two at once (tests/resources.json, which the build gives
# every ctest run): a third recording at once came out short.
in_background realtime 0 -L realtime
(cd "$root/build" && ctest --output-on-failure -j "$test_jobs" -LE "realtime|browser")
tested

stage "Release, browser tests"
build_text="none of its own"
tests_start=$SECONDS
(cd "$root/build" && nice -n 5 ctest --output-on-failure -j "$test_jobs" -L browser -LE realtime)
tested

# Tests that run the server under strace (label traced) are left out of the
# address sanitizer's stage: LeakSanitizer cannot work in a process under
# ptrace. The thread sanitizer runs the tests labelled tsan: the unit tests
# of threaded folders, the front end, shutdown and the start/stop storm
# (tests/test_kinds.cmake).
stage "ASan+UBSan"
wait_build build-asan

# Every parser of outside input has a fuzz target (tests/fuzz, built in the
# address sanitizer's tree); run.sh shares one fixed budget of 60 s between
# them and stops at the first finding. Its output goes to $work/fuzz.log,
# its exit status to $work/fuzz.status.
set -m
(
  status=0
  echo "== fuzzing started at ${SECONDS} s" >"$work/fuzz.log"
  nice -n 10 "$root/tests/fuzz/run.sh" "$root/build-asan" 60 >>"$work/fuzz.log" 2>&1 || status=$?
  echo "== fuzzing ended at ${SECONDS} s" >>"$work/fuzz.log"
  echo "$status" >"$work/fuzz.status"
) &
fuzzer=$!
set +m

tests_start=$SECONDS
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 nice -n 10 ctest --output-on-failure \
  -j "$test_jobs" -LE "realtime|traced")
tested

stage "TSan"
wait_build build-tsan
tests_start=$SECONDS
(cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1 nice -n 10 ctest --output-on-failure \
  -j "$test_jobs" -L tsan)
tested

echo "== fuzzing (bounded, beside the sanitizers' tests)"
wait "$fuzzer" || true
cat "$work/fuzz.log"
if [[ "$(cat "$work/fuzz.status")" != 0 ]]; then
  echo "the fuzzing found a problem" >&2
  exit 1
fi
echo "== fuzzing: done (at ${SECONDS} s)"

reported realtime "Release, recordings of live sources"

echo "all tests passed in ${SECONDS} s"
