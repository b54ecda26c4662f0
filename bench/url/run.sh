#!/usr/bin/env bash
# Runs the URL benchmark and the same workload on Node.js's URL, then prints
# both rates and their ratio. Usage: bench/url/run.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
"$build/bin/bench-url" --benchmark_min_time=2 --benchmark_out="$report" \
  --benchmark_out_format=json
node "$here/bench_url_node.mjs" --compare "$report"
