#pragma once

// The peak resident memory of a benchmark's calls, for readers whose memory may grow with their
// input. The peak is reset through /proc/self/clear_refs (Linux 4.0 and later) before each call.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "platform/system/HostFacts.h"

namespace bench {

// Runs `call` once per iteration and reports as "peak MB" the largest growth of the peak resident
// size during one call, and as "file MB" the size of the input it reads.
template <typename Call>
void runMeasuringPeak(benchmark::State& state, uint64_t fileBytes, Call&& call) {
    const auto resident = [] { return platform::system::residentMemoryBytes(getpid()).value_or(0); };
    const auto peak = [] { return platform::system::peakResidentMemoryBytes(getpid()).value_or(0); };
    double peakGrowthBytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Memory freed before the call (a fixture's build, an earlier call's tables) stays resident
        // and the call would reuse it; handed back, the call's growth is its own.
        malloc_trim(0);
        const uint64_t before = resident();
        std::ofstream("/proc/self/clear_refs") << "5";
        state.ResumeTiming();
        call();
        state.PauseTiming();
        peakGrowthBytes = std::max(peakGrowthBytes, static_cast<double>(peak()) - static_cast<double>(before));
        state.ResumeTiming();
    }
    state.counters["peak MB"] = peakGrowthBytes / 1e6;
    state.counters["file MB"] = static_cast<double>(fileBytes) / 1e6;
}

}  // namespace bench
