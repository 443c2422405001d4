#!/usr/bin/env bash
# Fuzzes the vorl library for a bounded time.
#
#   fuzz/run.sh BUILD_DIR SECONDS
#
# BUILD_DIR is a build configured with clang, -DVORL_BUILD_FUZZERS=ON and
# -DVORL_SANITIZE=address,undefined. The fuzz targets run one after the
# other and share SECONDS: vorl_graph_fuzzer gets the larger half,
# vorl_format_fuzzer and vorl_serialize_fuzzer the rest, split in two (each
# at least one second). Each starts from
# its seeds in fuzz/corpus/NAME (and its saved findings in
# fuzz/regressions/NAME, if any), which are only read; new inputs go to a
# scratch directory. Exits non-zero when any target reports a crash, leak,
# sanitizer report, failed check or timeout; the input that caused it is
# kept under BUILD_DIR/fuzz-artifacts/ as NAME-crash-..., NAME-leak-...,
# NAME-oom-... (more memory than the target's limit below).
set -euo pipefail

if (($# != 2)) || [[ ! $2 =~ ^[0-9]+$ ]] || (($2 == 0)); then
  echo "usage: $0 BUILD_DIR SECONDS (a whole number above 0)" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"

names=(graph format serialize incremental)
# Half to the graph sessions, the rest shared by the three others.
rest=$((seconds / 2))
third=$((rest / 3 > 0 ? rest / 3 : 1))
graph_seconds=$((seconds - rest > 0 ? seconds - rest : 1))
declare -A share=([graph]=$graph_seconds [format]=$third
  [serialize]=$third [incremental]=$third)
# The memory a target may use (resident, in MiB) and the largest single
# allocation it may make. Reading a serialised value costs a small multiple
# of its size, so the serialize target runs under much tighter limits: an
# input that makes it reserve for what it claims instead of what it holds
# fails it (the target also counts what each input holds; see
# serialize_fuzzer.cc).
declare -A rss_mb=([graph]=2048 [format]=2048 [serialize]=1024
  [incremental]=2048)
declare -A malloc_mb=([graph]=2048 [format]=2048 [serialize]=64
  [incremental]=2048)

for name in "${names[@]}"; do
  fuzzer="$build/fuzz/vorl_${name}_fuzzer"
  if [[ ! -x $fuzzer ]]; then
    echo "$0: no $fuzzer; configure $1 with clang and -DVORL_BUILD_FUZZERS=ON" >&2
    exit 2
  fi
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vorl-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# Every sanitizer report is fatal and comes with a stack.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"

status=0
for name in "${names[@]}"; do
  corpora=("$here/corpus/$name")
  if [[ -d $here/regressions/$name ]]; then
    corpora+=("$here/regressions/$name")
  fi
  mkdir -p "$scratch/$name"
  echo "==== vorl_${name}_fuzzer, ${share[$name]} s ===="
  code=0
  # Inputs that build deep lists take a second or so, a thousand times the
  # others: scaling each input's share of mutations by its speed keeps them
  # from eating the time.
  "$build/fuzz/vorl_${name}_fuzzer" -max_total_time="${share[$name]}" \
    -detect_leaks=1 -rss_limit_mb="${rss_mb[$name]}" \
    -malloc_limit_mb="${malloc_mb[$name]}" -timeout=10 -dict="$here/vorl.dict" \
    -entropic_scale_per_exec_time=1 \
    -artifact_prefix="$artifacts/$name-" -print_final_stats=1 \
    "$scratch/$name" "${corpora[@]}" || code=$?
  if ((code != 0)); then
    echo "$0: vorl_${name}_fuzzer failed (status $code)" >&2
    if ((status == 0)); then status=$code; fi
  fi
done

if ((status != 0)); then
  echo "$0: inputs kept in $artifacts:" >&2
  ls -l "$artifacts" >&2 || true
fi
exit "$status"
