#!/usr/bin/env bash
# Runs the whole benchmark suite, five repetitions reporting their aggregates
# (the repetitions of all benchmarks interleaved in random order, so that a
# burst of load on a shared machine spreads over every row instead of a few),
# writes the JSON next to the binary and prints the ratios against the peers.
#
#   bench/run.sh [BUILD_DIR] [more vorl_bench flags]
#
# BUILD_DIR defaults to out/default, the Release build of the `default`
# preset (cmake --preset default && cmake --build --preset default).
#
# The short pass for continuous integration is one run of every benchmark:
#   BUILD_DIR/bench/vorl_bench --benchmark_min_time=0.01
set -euo pipefail

build="${1:-out/default}"
(($# > 0)) && shift
bench="$build/bench/vorl_bench"
out="$build/bench/vorl_bench.json"
if [[ ! -x "$bench" ]]; then
  echo "run.sh: $bench not found; build the vorl_bench target first" >&2
  exit 1
fi

"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
echo "results: $out"
if command -v python3 >/dev/null; then
  python3 "$(dirname "$0")/ratios.py" "$out"
fi
