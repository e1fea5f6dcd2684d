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
source "$repo/bench/common/prepare.sh"
bench_prepare load 21 "$@"
exec "$bench" --server "$server" "${bench_args[@]}"
