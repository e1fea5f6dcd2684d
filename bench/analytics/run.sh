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
source "$repo/bench/common/prepare.sh"
bench_prepare analytics 15 "$@"
exec "$bench" "$server" "${bench_args[0]:-10}" "${bench_args[1]:-50}"
