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
source "$repo/bench/common/prepare.sh"
bench_prepare schedule 19 "$@"
exec "$bench" --server "$server" "${bench_args[@]}"
