#!/usr/bin/env bash
# The smoke run of one fuzzer: every seed, then fuzzing for a few seconds.  New inputs go to a
# scratch folder so the committed seeds stay as they are; a crash leaves its input in the
# current folder (crash-*) and fails the run.
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3 runs=$4
# ASan gives freed memory back to the system every few seconds; on a busy machine that call alone
# has outlasted the time-out, which then reports an input that ran in milliseconds.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_release_to_os_interval_ms=-1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -max_total_time="$seconds" -runs="$runs" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    "$scratch" "$corpus"
