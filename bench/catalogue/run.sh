#!/usr/bin/env bash
# Recordings listing benchmark: the server's listings of a directory of
# 10,000 recordings (line protocol, GET /api/recordings, GET /api/status)
# beside one stat per file of the same directory (find, and readdir with
# fstatat in the benchmark itself), with the server's memory and CPU.
#
#   bench/catalogue/run.sh [--build] [BUILD_DIR] [ROUNDS] [RECORDINGS]
#
#   --build     configure (Release, benchmarks on, tests off) and build the
#               server and the benchmark in BUILD_DIR first, with -j2
#   BUILD_DIR   default: <repo>/build-bench
#   ROUNDS      default: 7 (3 to 50)
#   RECORDINGS  default: 10000 (100 to 50000)
#
# Everything it makes lives in one temporary directory that the benchmark
# removes at the end; all traffic stays on 127.0.0.0/8. A run of the
# defaults takes two to three minutes.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=0
if [[ ${1:-} == --build ]]; then
  build=1
  shift
fi
case ${1:-} in
  -h | --help)
    sed -n '2,17p' "$0"
    exit 0
    ;;
esac
build_dir=${1:-$repo/build-bench}
rounds=${2:-7}
recordings=${3:-10000}

if [[ $build == 1 ]]; then
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRA_BENCH=ON \
    -DLUMRA_TESTS=OFF >/dev/null
  nice cmake --build "$build_dir" -j2 --target lumra-server lumra_catalogue_bench
fi

bench=$build_dir/bench/catalogue/lumra_catalogue_bench
server=$build_dir/lumra-server
if [[ ! -x $bench || ! -x $server ]]; then
  echo "no benchmark or server in $build_dir: run with --build first" >&2
  exit 2
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
if [[ $build_type != Release ]]; then
  echo "warning: $build_dir is a '${build_type:-unknown}' build, not Release" >&2
fi

exec "$bench" "$server" "$rounds" "$recordings"
