#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the
# address and undefined-behaviour sanitizer build, the thread sanitizer build
# of the concurrency tests, and a bounded fuzzing run of every parser of
# outside input.
#
# Every build goes through ccache (its cache is outside the clone: CCACHE_DIR
# when set, else ~/.cache/ccache; a second clone in another folder hits what
# the first one stored) and links with mold; see CMakeLists.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs=$(nproc)
export LUMRA_FAST_BUILD=ON
# Most tests wait on real time (live sources, timers, child processes) rather
# than on the processor, so more of them run at once than there are cores.
test_jobs=$((jobs * 3))

build() {  # build <dir> <cmake args...>
  local dir="$1"; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

# Every stage treats warnings as errors. The normal stage is the optimised
# Release build a packager makes, with the tests, so that warnings that only
# -O3 brings out are caught here.
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON

# Each stage says when it starts, and at its end how long its build and its
# tests took, so that a slow stage shows in CI's log.
stage() { echo "== $1 (at ${SECONDS} s)"; stage_name="$1"; stage_start=$SECONDS; }
built() { build_end=$SECONDS; }
tested() {
  echo "== $stage_name: build $((build_end - stage_start)) s, tests $((SECONDS - build_end)) s"
}

stage "Release"
build build -DCMAKE_BUILD_TYPE=Release "$werror"
built
(cd "$root/build" && ctest --output-on-failure -j "$test_jobs")
tested

# Recordings of live sources take their length in real time (label
# realtime); they run in the normal stage only. The thread sanitizer runs the
# tests labelled tsan: the unit tests of threaded folders, the front end,
# shutdown and the start/stop storm (tests/test_labels.cmake). Tests that run
# the server under strace (label traced) are left out of the address
# sanitizer's stage: LeakSanitizer cannot work in a process under ptrace.
stage "ASan+UBSan"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DLUMRA_SANITIZE=address "$werror"
built
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$test_jobs" \
  -LE "realtime|traced")
tested

stage "TSan"
build build-tsan -DCMAKE_BUILD_TYPE=Debug -DLUMRA_SANITIZE=thread "$werror"
built
(cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$test_jobs" -L tsan)
tested

# Every parser of outside input has a fuzz target (tests/fuzz); run.sh
# shares one fixed budget of 60 s between them and stops at the first
# finding.
stage "fuzzing (bounded)"
fuzz_targets=(request_reader_fuzz command_line_fuzz byte_range_fuzz metadata_string_fuzz
  sidecar_json_fuzz host_header_fuzz)
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMRA_FUZZ=ON -DLUMRA_TESTS=OFF >/dev/null
cmake --build "$root/build-fuzz" -j "$jobs" --target "${fuzz_targets[@]}"
"$root/tests/fuzz/run.sh" "$root/build-fuzz" 60
echo "== fuzzing: $((SECONDS - stage_start)) s"

echo "all tests passed in ${SECONDS} s"
