#!/usr/bin/env bash
# Runs every test of the build in build/ (made by scripts/setup.sh).  Root is needed for the tests
# that make network namespaces and TUN devices; without it they are skipped.  Arguments go to that
# ctest run.
#
# Then the fuzz smoke run: the libFuzzer targets are built with clang in build-fuzz/ and each runs
# over its seeds in fuzz/corpus/ for a few seconds, so a crash found once stays found.
# ZORVANE_SKIP_FUZZ=1 leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."
(cd build && ctest --output-on-failure -j"$(nproc)" "$@")

if [ "${ZORVANE_SKIP_FUZZ:-0}" != 1 ]; then
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DZORVANE_FUZZ=ON -DZORVANE_BUILD_TESTS=OFF -DZORVANE_BUILD_BENCH=OFF
    cmake --build build-fuzz -j"$(nproc)" --target fuzzers
    (cd build-fuzz && ctest --output-on-failure -j"$(nproc)" -L fuzz)
fi
