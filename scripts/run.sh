#!/usr/bin/env bash
# Builds the server (release) and runs it on port 9090 with its data and
# recordings inside the checkout (run/data, run/recordings). Flags given to
# this script are passed on to the server, e.g. scripts/run.sh -port 9191.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRA_TESTS=OFF >/dev/null
cmake --build "$root/build-release" --target lumra-server
mkdir -p "$root/run/data" "$root/run/recordings"
exec "$root/build-release/lumra-server" -data "$root/run/data" -recordings "$root/run/recordings" "$@"
