#!/usr/bin/env bash
# Time from exec of the server to its listening line, over several runs, each
# with fresh temporary data and recordings directories on a free loopback
# port. The public-address lookup is pointed at a closed local port so that
# nothing leaves the machine.
#
# Usage: bench/startup/run.sh [server binary] [runs]
#   server binary  default: <repo>/build/lumra-server
#   runs           default: 5
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin=${1:-$repo/build/lumra-server}
runs=${2:-5}
ready_text="LUMRA NAS server listening on "
wait_limit=60  # seconds to wait for the listening line

if [[ ! -x $bin ]]; then
  echo "no server binary at $bin: build it first" >&2
  exit 2
fi

tmp=""
pid=""
cleanup() {
  if [[ -n $pid ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
  exec 4<&- 2>/dev/null || true
  if [[ -n $tmp ]]; then
    rm -rf "$tmp"
    tmp=""
  fi
}
trap cleanup EXIT

# free_port prints a loopback port that refuses connections.
free_port() {
  local tries port
  for ((tries = 0; tries < 200; tries++)); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# now_us prints the wall clock in microseconds without starting a process.
now_us() {
  local t=${EPOCHREALTIME/[.,]/}
  echo "$t"
}

times=()
for ((i = 1; i <= runs; i++)); do
  tmp=$(mktemp -d /tmp/lumra_startup_XXXXXX)
  mkdir -p "$tmp/data" "$tmp/recordings"
  mkfifo "$tmp/out"
  port=$(free_port)

  start=$(now_us)
  PUBLIC_IP_URL=http://127.0.0.1:1/ "$bin" -data "$tmp/data" -recordings "$tmp/recordings" \
    -port "$port" -bind 127.0.0.1 >"$tmp/out" 2>&1 &
  pid=$!
  exec 4<"$tmp/out"

  took=""
  log=""
  while IFS= read -r -t "$wait_limit" line <&4; do
    log+="$line"$'\n'
    if [[ $line == *"$ready_text"* ]]; then
      took=$(($(now_us) - start))
      break
    fi
  done
  cleanup
  if [[ -z $took ]]; then
    echo "run $i: no listening line within ${wait_limit}s; the server wrote:" >&2
    printf '%s' "$log" >&2
    exit 1
  fi
  times+=("$took")
  printf 'run %d: %d.%03d ms\n' "$i" $((took / 1000)) $((took % 1000))
done

sorted=($(printf '%s\n' "${times[@]}" | sort -n))
n=${#sorted[@]}
if ((n % 2)); then
  median=${sorted[n / 2]}
else
  median=$(((sorted[n / 2 - 1] + sorted[n / 2]) / 2))
fi
min=${sorted[0]}
printf 'exec to listening line over %d runs: median %d.%03d ms, min %d.%03d ms\n' "$n" \
  $((median / 1000)) $((median % 1000)) $((min / 1000)) $((min % 1000))
