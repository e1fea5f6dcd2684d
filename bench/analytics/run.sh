#!/usr/bin/env bash
# Analytics benchmark: the API's latency with usage analytics on, its
# collector never answering or its port closed, beside a server with
# analytics off, in one run; and each server's time from SIGTERM to exit.
#
#   bench/analytics/run.sh [--build] [BUILD_DIR] [ROUNDS] [PER_ROUND]
#
#   --build     configure (Release, benchmarks on, tests off) and build the
#               server and the benchmark in BUILD_DIR first, with -j2
#   BUILD_DIR   default: <repo>/build-bench
#   ROUNDS      default: 10 (3 to 100)
#   PER_ROUND   requests per server and round, default: 50 (10 to 1000)
#
# All traffic stays on 127.0.0.0/8; the servers' directories are removed at
# the end.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=0
if [[ ${1:-} == --build ]]; then
  build=1
  shift
fi
case ${1:-} in
  -h | --help)
    sed -n '2,15p' "$0"
    exit 0
    ;;
esac
build_dir=${1:-$repo/build-bench}
rounds=${2:-10}
per_round=${3:-50}

if [[ $build == 1 ]]; then
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRA_BENCH=ON \
    -DLUMRA_TESTS=OFF >/dev/null
  nice cmake --build "$build_dir" -j2 --target lumra-server lumra_analytics_bench
fi

bench=$build_dir/bench/analytics/lumra_analytics_bench
server=$build_dir/lumra-server
if [[ ! -x $bench || ! -x $server ]]; then
  echo "no benchmark or server in $build_dir: run with --build first" >&2
  exit 2
fi
exec "$bench" "$server" "$rounds" "$per_round"
