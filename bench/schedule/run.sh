#!/usr/bin/env bash
# Scheduler benchmarks against the real server: the delay from a scheduled
# entry's due second to its capture's first media byte (20 starts, each
# stopping the one before) beside a client of the benchmark woken at a
# whole second on the same live source; and the latency of the status line
# on a schedule of 1,000 entries, idle and while the schedule is listed
# back to back, beside a minimal line server of the benchmark.
#
#   bench/schedule/run.sh [--build] [BUILD_DIR] [BENCHMARK OPTIONS]
#
#   --build     configure (Release, benchmarks on, tests off) and build the
#               server and the benchmark in BUILD_DIR first, with -j2
#   BUILD_DIR   default: <repo>/build-bench
#   options     passed on: --only start|status, --starts N (20),
#               --spacing S (3), --polls N (200)
#
# Everything it makes lives in temporary directories that the benchmark
# removes at the end; all traffic stays on 127.0.0.0/8. A run of the
# defaults takes about two minutes.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=0
if [[ ${1:-} == --build ]]; then
  build=1
  shift
fi
case ${1:-} in
  -h | --help)
    sed -n '2,19p' "$0"
    exit 0
    ;;
esac
build_dir=$repo/build-bench
if [[ -n ${1:-} && ${1:-} != --* ]]; then
  build_dir=$1
  shift
fi

if [[ $build == 1 ]]; then
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRA_BENCH=ON \
    -DLUMRA_TESTS=OFF >/dev/null
  nice cmake --build "$build_dir" -j2 --target lumra-server lumra_schedule_bench
fi

bench=$build_dir/bench/schedule/lumra_schedule_bench
server=$build_dir/lumra-server
if [[ ! -x $bench || ! -x $server ]]; then
  echo "no benchmark or server in $build_dir: run with --build first" >&2
  exit 2
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
if [[ $build_type != Release ]]; then
  echo "warning: $build_dir is a '${build_type:-unknown}' build, not Release" >&2
fi

exec "$bench" --server "$server" "$@"
