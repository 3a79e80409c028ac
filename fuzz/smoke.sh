#!/usr/bin/env bash
# The smoke run of one fuzzer: every seed, then fuzzing for a few seconds.  New inputs go to a
# scratch folder so the committed seeds stay as they are; a crash leaves its input in the
# current folder (crash-*) and fails the run.
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=$3 runs=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -max_total_time="$seconds" -runs="$runs" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    "$scratch" "$corpus"
