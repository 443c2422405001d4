#!/usr/bin/env bash
# Runs the vorl::mpi benchmarks under mpiexec: five repetitions reporting
# their aggregates, written as JSON next to the binary.
#
#   bench/run_mpi.sh [BUILD_DIR] [RANKS] [more vorl_mpi_bench flags]
#
# BUILD_DIR defaults to out/default, RANKS to 4 (BM_MpiWide runs over 1, 2
# and 4 ranks, as many as there are). More ranks than cores are allowed, so
# on a small machine the speed-ups are bound by the cores. The short pass
# for continuous integration:
#   bench/run_mpi.sh out/default 4 --benchmark_min_time=0.01 \
#     --benchmark_repetitions=1
set -euo pipefail

build="${1:-out/default}"
(($# > 0)) && shift
ranks="${1:-4}"
(($# > 0)) && shift
bench="$build/bench/vorl_mpi_bench"
out="$build/bench/vorl_mpi_bench.json"
if [[ ! -x "$bench" ]]; then
  echo "run_mpi.sh: $bench not found; build the vorl_mpi_bench target first" >&2
  exit 1
fi
# What Open MPI needs as root and with more ranks than cores.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
export OMPI_MCA_rmaps_base_oversubscribe=1
timeout -k 10 1800 mpiexec -n "$ranks" "$bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
echo "results: $out"
