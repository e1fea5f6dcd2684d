#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, the
# address and undefined-behaviour sanitizer build, the thread sanitizer build
# of the concurrency tests, and a bounded fuzzing run of the request reader.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs=$(nproc)

build() {  # build <dir> <cmake args...>
  local dir="$1"; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

# Every stage treats warnings as errors. The normal stage is the optimised
# Release build a packager makes, with the tests, so that warnings that only
# -O3 brings out are caught here.
werror=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON

# Each stage says when it starts, so that a slow stage shows in CI's log.
stage() { echo "== $1 (at ${SECONDS} s)"; }

stage "normal build (Release, with tests)"
build build -DCMAKE_BUILD_TYPE=Release "$werror"
(cd "$root/build" && ctest --output-on-failure -j "$jobs")

# Recordings of live sources take their length in real time; they run in the
# normal and thread-sanitizer stages, not under the address sanitizer too.
realtime='^(RecordingTest|LiveSourceTest)\.'
stage "address and undefined-behaviour sanitizers"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DLUMRA_SANITIZE=address "$werror"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$jobs" \
  -E "$realtime")

stage "thread sanitizer"
build build-tsan -DCMAKE_BUILD_TYPE=Debug -DLUMRA_SANITIZE=thread "$werror"
(cd "$root/build-tsan" && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs")

stage "fuzzing the request reader (bounded)"
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMRA_FUZZ=ON -DLUMRA_TESTS=OFF >/dev/null
cmake --build "$root/build-fuzz" --target request_reader_fuzz
# New inputs go to a scratch folder; the seeds in the tree stay as they are.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$root/build-fuzz/tests/fuzz/request_reader_fuzz" -max_total_time=60 -max_len=70000 -rss_limit_mb=1024 \
  "$scratch" "$root/tests/fuzz/corpus"

echo "all tests passed in ${SECONDS} s"
