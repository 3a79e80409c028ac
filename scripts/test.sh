#!/usr/bin/env bash
# Runs every test of the build in build/ (made by scripts/setup.sh).  Root is needed for the tests
# that make network namespaces and TUN devices; without it they are skipped.
set -euo pipefail
cd "$(dirname "$0")/../build"
ctest --output-on-failure -j"$(nproc)" "$@"
