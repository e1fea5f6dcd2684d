#!/usr/bin/env bash
# Load benchmark: 1,000 concurrent connections from 200 loopback addresses
# poll GET /api/status for 30 s while the server records a live source (its
# built-in reader) and streams a recording to two slow players; the
# server's latency, errors, memory (RssAnon every 200 ms, during and 1, 5
# and 10 s after) and CPU, the recording's health, and nginx serving a file
# of the status document's size to the same load.
#
#   bench/load/run.sh [--build] [BUILD_DIR] [BENCHMARK OPTIONS]
#
#   --build     configure (Release, benchmarks on, tests off) and build the
#               server and the benchmark in BUILD_DIR first, with -j2
#   BUILD_DIR   default: <repo>/build-bench
#   options     passed on: --seconds N (30), --after N (10),
#               --connections N (1000), --sources N (200),
#               --download-kib N (512), --file-mib N (64), --nginx PATH
#               (/usr/sbin/nginx)
#
# Everything it makes lives in one temporary directory that the benchmark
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
    sed -n '2,21p' "$0"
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
  nice cmake --build "$build_dir" -j2 --target lumra-server lumra_load_bench
fi

bench=$build_dir/bench/load/lumra_load_bench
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
