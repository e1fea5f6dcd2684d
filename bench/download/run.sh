#!/usr/bin/env bash
# Recording download benchmark: builds the server (Release) and the
# benchmark in <repo>/build-bench unless told otherwise, then runs it. The
# benchmark starts the server and nginx itself on a temporary 1 GiB file and
# stops both at the end.
#
#   bench/download/run.sh [--no-build] [--build-dir DIR] [benchmark options]
#
# Benchmark options (passed on): --server PATH (default: the lumra-server of
# the build), --nginx PATH (default /usr/sbin/nginx), --rounds N (5),
# --first-byte N (10 per server and round), --parallel N (8), --size-mib N
# (1024), --tmp DIR (/tmp; needs room for the file).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=$repo/build-bench
build=1
args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --no-build) build=0 ;;
    --build-dir) build_dir=$2; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) args+=("$1") ;;
  esac
  shift
done

if [[ $build == 1 ]]; then
  cmake -S "$repo" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRA_BENCH=ON >/dev/null
  nice cmake --build "$build_dir" -j2 --target lumra_download_bench lumra-server
fi
bench=$build_dir/bench/download/lumra_download_bench
[[ -x $bench ]] || { echo "run.sh: no benchmark at $bench (build it first)" >&2; exit 2; }
exec "$bench" "${args[@]}"
