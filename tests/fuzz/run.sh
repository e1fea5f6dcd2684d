#!/usr/bin/env bash
# Runs every fuzz target in turn on its seeds for a share of a time budget.
#
#   tests/fuzz/run.sh BUILD_DIR SECONDS
#
# BUILD_DIR holds the targets (a clang build with -DLUMRA_FUZZ=ON); SECONDS
# is split evenly between them. The seeds under tests/fuzz/corpus/<target>/
# are only read: new inputs go to a scratch folder that is removed at the
# end. The first finding (a crash, a broken property, a hang, running out of
# memory) stops the run with a non-zero exit; its input is printed and kept
# under BUILD_DIR/fuzz-findings/.
set -euo pipefail

if [[ $# -ne 2 || ! "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
seconds="$2"
here="$(cd "$(dirname "$0")" && pwd)"

# target, longest input, memory limit (MB). The lengths reach past the
# limits the parsers enforce (a 65,536-byte first line, a 2,048-byte URL)
# where that is cheap; the text parsers need no more than a few KB.
targets=(
  "request_reader_fuzz 70000 1024"
  "command_line_fuzz 4096 512"
  "byte_range_fuzz 256 512"
  "metadata_string_fuzz 16384 512"
  "sidecar_json_fuzz 8192 512"
  "host_header_fuzz 256 512"
  "local_exemption_fuzz 1024 512"
)
share=$(( seconds / ${#targets[@]} ))
(( share >= 1 )) || share=1

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
findings="$build/fuzz-findings"
mkdir -p "$findings"

for entry in "${targets[@]}"; do
  read -r target max_len rss <<<"$entry"
  name="${target%_fuzz}"
  binary="$build/tests/fuzz/$target"
  seeds="$here/corpus/$name"
  if [[ ! -x "$binary" ]]; then
    echo "fuzz: $binary is missing; build the fuzz targets first" >&2
    exit 2
  fi
  if [[ ! -d "$seeds" ]]; then
    echo "fuzz: no seeds in $seeds" >&2
    exit 2
  fi
  mkdir -p "$scratch/$name" "$scratch/artifacts-$name"
  echo "== $target: ${share} s"
  status=0
  "$binary" -max_total_time="$share" -max_len="$max_len" -rss_limit_mb="$rss" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$scratch/artifacts-$name/" \
    "$scratch/$name" "$seeds" >"$scratch/$name.log" 2>&1 || status=$?
  if (( status != 0 )); then
    tail -n 60 "$scratch/$name.log"
    echo "fuzz: $target found a problem (exit status $status)" >&2
    for artifact in "$scratch/artifacts-$name"/*; do
      [[ -f "$artifact" ]] || continue
      kept="$findings/$name-$(basename "$artifact")"
      cp "$artifact" "$kept"
      echo "reproducer: $kept ($(stat -c %s "$kept") bytes); run: $binary $kept" >&2
      od -A d -c "$kept" | head -n 40 >&2
    done
    exit 1
  fi
  grep -E '^(#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::number_of_executed_units|stat::peak_rss_mb)' \
    "$scratch/$name.log" || true
done
echo "fuzz: no findings"
