#!/usr/bin/env bash
# Fuzzes the vorl library for a bounded time.
#
#   fuzz/run.sh BUILD_DIR SECONDS
#
# BUILD_DIR is a build configured with clang, -DVORL_BUILD_FUZZERS=ON and
# -DVORL_SANITIZE=address,undefined. New inputs go to a scratch directory;
# the committed corpus is only read. Exits non-zero on any crash, leak,
# sanitizer report, failed check or timeout; the input that caused it is kept
# under BUILD_DIR/fuzz-artifacts/.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"
fuzzer="$build/fuzz/vorl_fuzzer"
if [[ ! -x $fuzzer ]]; then
  echo "$0: no $fuzzer; configure $1 with clang and -DVORL_BUILD_FUZZERS=ON" >&2
  exit 2
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vorl-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

# Every sanitizer report is fatal and comes with a stack.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"

status=0
"$fuzzer" -max_total_time="$seconds" -detect_leaks=1 -rss_limit_mb=2048 \
  -timeout=10 -dict="$here/vorl.dict" -artifact_prefix="$artifacts/" \
  -print_final_stats=1 "$scratch" "$here/corpus" || status=$?

if ((status != 0)); then
  echo "$0: vorl_fuzzer failed (status $status); inputs kept in $artifacts:" >&2
  ls -l "$artifacts" >&2 || true
fi
exit "$status"
