#!/usr/bin/env bash
# One short pass over every benchmark, for the test suite: it times nothing
# that matters, but each scenario still checks its own answers and counts,
# and the table fails when any scenario reported an error.
#   smoke.sh vorlume_bench vorlume_bench_heap vorlume_bench_table workdir
set -euo pipefail
bench=$1 heap=$2 table=$3 work=$4
mkdir -p "$work"
"$heap" --benchmark_out="$work/heap.json" --benchmark_out_format=json >/dev/null
# The scale scenarios stop at 10k series here: the bigger stores take
# seconds to fill and a gigabyte to hold.
VORLUME_BENCH_MAX_SERIES=10000 "$bench" --benchmark_min_time=0.001 --benchmark_out="$work/timed.json" --benchmark_out_format=json >/dev/null
"$table" "$work/timed.json" "$work/heap.json"
