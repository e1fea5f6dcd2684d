#!/usr/bin/env bash
# Front-end benchmark: the server and nginx side by side, one request per
# connection, every connection from its own loopback source address.
#
#   bench/net/run.sh [options] [SERVER_BINARY]
#
# SERVER_BINARY defaults to /work/main/build-release/lumra-server. Options:
#   --build              configure and build the load client first (Release,
#                        in <repo>/build-bench)
#   --client PATH        load client (default <repo>/build-bench/bench/net/lumra-net-load)
#   --threads N          load client threads (default 1)
#   --rounds N           measure every cell N times, interleaved; medians (default 3)
#   --warmup-ms N        warm-up per cell (default 500)
#   --duration-ms N      measured time per cell (default 3000)
#   --conc LIST          concurrencies (default 1,8,64)
#   --scenarios LETTERS  subset of abc (default abc)
#   --server-path PATH   path of the small HTTP row for the server (default /nope)
#   --server-status N    status expected for it (default 404, the empty response)
#   --nginx-self-check   no server: measure nginx against itself (HTTP on both
#                        sides), to check that the client treats both alike
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=0
client=""
threads=1
rounds=3
warmup_ms=500
duration_ms=3000
conc=1,8,64
scenarios=abc
server_path=/nope
server_status=404
self_check=0
server_bin=/work/main/build-release/lumra-server
idle_count=200

while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=1 ;;
    --client) client=$2; shift ;;
    --threads) threads=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --warmup-ms) warmup_ms=$2; shift ;;
    --duration-ms) duration_ms=$2; shift ;;
    --conc) conc=$2; shift ;;
    --scenarios) scenarios=$2; shift ;;
    --server-path) server_path=$2; shift ;;
    --server-status) server_status=$2; shift ;;
    --nginx-self-check) self_check=1 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) server_bin=$1 ;;
  esac
  shift
done

if [[ $build == 1 ]]; then
  cmake -S "$repo" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMRA_BENCH=ON >/dev/null
  cmake --build "$repo/build-bench" --target lumra-net-load
fi
client=${client:-$repo/build-bench/bench/net/lumra-net-load}
[[ -x $client ]] || { echo "run.sh: no load client at $client (use --build)" >&2; exit 2; }
[[ -f $repo/web/favicon.png ]] || { echo "run.sh: $repo/web/favicon.png is missing" >&2; exit 2; }
if [[ $self_check == 0 && ! -x $server_bin ]]; then
  echo "run.sh: no server binary at $server_bin" >&2
  exit 2
fi

tmp=$(mktemp -d /tmp/lumra-netbench.XXXXXX)
srv_pid=""
ngx_pid=""
cli_pid=""
cleanup() {
  local rc=$?
  if [[ -n $cli_pid ]]; then
    kill "$cli_pid" 2>/dev/null || true
    wait "$cli_pid" 2>/dev/null || true
  fi
  if [[ -n $srv_pid ]]; then
    kill "$srv_pid" 2>/dev/null || true
    wait "$srv_pid" 2>/dev/null || true
  fi
  if [[ -n $ngx_pid ]]; then
    kill "$ngx_pid" 2>/dev/null || true
    wait "$ngx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# nginx workers drop to an unprivileged user: the tree must be readable.
chmod 755 "$tmp"
mkdir -p "$tmp/www" "$tmp/nginx" "$tmp/data" "$tmp/rec"
printf 'lumra net bench 20B\n' >"$tmp/www/small.txt"
cp "$repo/web/favicon.png" "$tmp/www/favicon.png"
chmod 644 "$tmp/www/small.txt" "$tmp/www/favicon.png"

ngx_port=$("$client" freeport)
sed -e "s|@PREFIX@|$tmp/nginx|g" -e "s|@ROOT@|$tmp/www|g" -e "s|@PORT@|$ngx_port|g" \
  "$repo/bench/net/nginx.conf.in" >"$tmp/nginx/nginx.conf"
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" -g 'daemon off;' 2>"$tmp/nginx/stderr" &
ngx_pid=$!
if ! "$client" waitport --port "$ngx_port"; then
  cat "$tmp/nginx/stderr" "$tmp/nginx/error.log" >&2 2>/dev/null || true
  exit 1
fi

if [[ $self_check == 0 ]]; then
  srv_port=$("$client" freeport)
  while [[ $srv_port == "$ngx_port" ]]; do srv_port=$("$client" freeport); done
  PUBLIC_IP_URL=http://127.0.0.1:1/ "$server_bin" -bind 127.0.0.1 -port "$srv_port" \
    -data "$tmp/data" -recordings "$tmp/rec" >"$tmp/server.out" 2>&1 &
  srv_pid=$!
  # The listening line comes after the ffmpeg probe; allow it 60 s.
  deadline=$((SECONDS + 60))
  until grep -q "LUMRA NAS server listening on 127\.0\.0\.1:${srv_port}\$" "$tmp/server.out"; do
    if ! kill -0 "$srv_pid" 2>/dev/null || ((SECONDS >= deadline)); then
      echo "run.sh: the server did not report listening; its output:" >&2
      cat "$tmp/server.out" >&2
      exit 1
    fi
    sleep 0.02
  done
  srv_rss_start=$("$client" rss --pid "$srv_pid")
fi
ngx_rss_start=$("$client" rss --pid "$ngx_pid")

echo "LUMRA front-end benchmark ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(uname -r))"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews every figure)"
if [[ $self_check == 0 ]]; then
  echo "server: $server_bin on 127.0.0.1:$srv_port"
  target_pid=$srv_pid
  target_port=$srv_port
  extra=(--server-small-path "$server_path" --server-small-status "$server_status")
else
  echo "server: none (nginx self-check: nginx measured twice)"
  target_pid=$ngx_pid
  target_port=$ngx_port
  extra=(--line-as-http --server-small-path /small.txt --server-small-status 200
         --server-small-file "$tmp/www/small.txt")
fi
echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'), worker_processes auto, on 127.0.0.1:$ngx_port"
echo

# Idle connections first, before load has grown any heap.
srv_idle=""
if [[ $self_check == 0 ]]; then
  srv_idle=$("$client" idle --port "$srv_port" --pid "$srv_pid" --count "$idle_count" \
    --source 127.2.0.1)
fi
ngx_idle=$("$client" idle --port "$ngx_port" --pid "$ngx_pid" --count "$idle_count" \
  --source 127.3.0.1)

# The client runs in the background so that a signal to this script ends the
# run at once instead of after the table.
status=0
"$client" matrix --server-port "$target_port" --server-pid "$target_pid" \
  --nginx-port "$ngx_port" --nginx-pid "$ngx_pid" \
  --nginx-small-path /small.txt --nginx-small-file "$tmp/www/small.txt" \
  --favicon-file "$repo/web/favicon.png" "${extra[@]}" \
  --conc "$conc" --scenarios "$scenarios" --threads "$threads" --rounds "$rounds" \
  --warmup-ms "$warmup_ms" --duration-ms "$duration_ms" &
cli_pid=$!
wait "$cli_pid" || status=$?
cli_pid=""

srv_rss_after=""
if [[ $self_check == 0 ]]; then
  if kill -0 "$srv_pid" 2>/dev/null; then
    srv_rss_after=$("$client" rss --pid "$srv_pid")
  else
    echo "run.sh: the server ended during the run; its output:" >&2
    tail -n 20 "$tmp/server.out" >&2
    status=1
  fi
fi
ngx_rss_after=$("$client" rss --pid "$ngx_pid")

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# idle_field "<KiB> <open>/<count>" N: field N, or - when not measured.
idle_field() {
  if [[ -z $1 ]]; then echo -; else echo "$1" | cut -d' ' -f"$2"; fi
}

echo
echo "Memory: RssAnon in KiB (nginx: master + workers)"
printf '  %-44s %10s %10s\n' "" server nginx
printf '  %-44s %10s %10s\n' "right after start" "${srv_rss_start:--}" "$ngx_rss_start"
printf '  %-44s %10s %10s\n' "with $idle_count idle connections, held 1 s" \
  "$(idle_field "$srv_idle" 1)" "$(idle_field "$ngx_idle" 1)"
printf '  %-44s %10s %10s\n' "  idle connections still open / opened" \
  "$(idle_field "$srv_idle" 2)" "$(idle_field "$ngx_idle" 2)"
printf '  %-44s %10s %10s\n' "after the table above" "${srv_rss_after:--}" "$ngx_rss_after"
echo "  goals for the server: under 4096 KiB idle, under 6144 KiB with 200 idle connections"
for idle in "$srv_idle" "$ngx_idle"; do
  if [[ -n $idle && ${idle#* } != "$idle_count/$idle_count" ]]; then
    echo "  WARNING: not every idle connection stayed open ($idle)"
    status=1
  fi
done
exit "$status"
