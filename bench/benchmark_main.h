// Google Benchmark's main, but an unknown option ends with status 2, as in every tool here
// (--help is the library's own: its flags on standard output, status 0).
#pragma once

#include <benchmark/benchmark.h>

#define ZORVANE_BENCHMARK_MAIN()                                            \
    int main(int argc, char** argv) {                                       \
        ::benchmark::Initialize(&argc, argv);                               \
        if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 2; \
        ::benchmark::RunSpecifiedBenchmarks();                              \
        ::benchmark::Shutdown();                                            \
        return 0;                                                           \
    }
