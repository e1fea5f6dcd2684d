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
source "$repo/bench/common/prepare.sh"
bench_prepare catalogue 17 "$@"
exec "$bench" "$server" "${bench_args[0]:-7}" "${bench_args[1]:-10000}"
