// CosyVoice3 readers fed files built to cost much more than their size: byte-level BPE of one
// 100,000-letter word with a merge for every pair of letters (the voice sidecar's transcript is
// encoded whole), and opening safetensors files whose header is mostly "__metadata__" (15 MB and
// 40 MB), claims 4 GiB on a sparse file, holds one tensor whose shape lists 7.9 million
// dimensions (15.8 MB, under the 16 MiB cap), or holds 16 MB of members that are no tensors. Time is per call; "peak MB" is the growth of the
// process's peak resident size during one call. A refused file counts as a call like any other
// ("refused" is 1 when the reader threw).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/PeakMemory.h"
#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/Qwen2BpeTokenizer.h"
#include "speech/TTS/CosyVoice3/Shared/SafetensorsFile.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/tts/SafetensorsWriter.h"

namespace {

// Pseudo-random lower-case letters (a fixed linear congruential sequence).
std::string letters(size_t count) {
    std::string word(count, 'a');
    uint64_t x = 12345;
    for (char& c : word) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        c = static_cast<char>('a' + (x >> 33) % 26);
    }
    return word;
}

void BM_Qwen2BpeLongWord(benchmark::State& state) {
    std::unordered_map<std::string, int32_t> vocab;
    std::vector<std::pair<std::string, std::string>> merges;
    for (char a = 'a'; a <= 'z'; ++a) vocab.emplace(std::string(1, a), static_cast<int32_t>(vocab.size()));
    for (char a = 'a'; a <= 'z'; ++a) {
        for (char b = 'a'; b <= 'z'; ++b) {
            merges.emplace_back(std::string(1, a), std::string(1, b));
            vocab.emplace(std::string{a, b}, static_cast<int32_t>(vocab.size()));
        }
    }
    const tessaro::Qwen2BpeTokenizer tokenizer(std::move(vocab), merges, {{"<|endofprompt|>", 151646}});
    const std::string word = letters(static_cast<size_t>(state.range(0)));
    size_t ids = 0;
    bench::runMeasuringPeak(state, word.size(), [&] {
        const auto result = tokenizer.encode(word);
        ids = result.size();
        benchmark::DoNotOptimize(result.data());
    });
    state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_Qwen2BpeLongWord)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Opens the file once per call; a refusal is a finished call.
void openSafetensors(benchmark::State& state, const std::filesystem::path& path) {
    double refused = 0;
    bench::runMeasuringPeak(state, std::filesystem::file_size(path), [&] {
        try {
            const tessaro::SafetensorsFile file(path);
            benchmark::DoNotOptimize(file.tensors().size());
        } catch (const std::exception&) {
            refused = 1;
        }
    });
    state.counters["refused"] = refused;
}

// One small tensor beside a metadata object of many short members, range(0) MB of header in all.
void BM_SafetensorsOpenMetadataHeader(benchmark::State& state) {
    const tessaro::testing::TemporaryHome home;
    tessaro::testing::SafetensorsWriter writer;
    writer.rawEntry("__metadata__",
                    tessaro::testing::manyMembersObject(static_cast<size_t>(state.range(0)) * 1000 * 1000));
    writer.tensor("x", "F32", {1}, tessaro::testing::littleEndianBytes<float>({1.0f}));
    const auto path = home.root() / "metadata.safetensors";
    writer.write(path);
    openSafetensors(state, path);
}
BENCHMARK(BM_SafetensorsOpenMetadataHeader)->Arg(15)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);

// A small tensor beside one whose shape lists range(0) dimensions.
void BM_SafetensorsOpenLongShape(benchmark::State& state) {
    const tessaro::testing::TemporaryHome home;
    tessaro::testing::SafetensorsWriter writer;
    writer.tensor("x", "F32", {1}, tessaro::testing::littleEndianBytes<float>({1.0f}));
    writer.rawEntry("y", R"({"dtype":"F32","shape":)" + tessaro::testing::onesArray(static_cast<size_t>(state.range(0))) +
                             R"(,"data_offsets":[0,4]})");
    const auto path = home.root() / "shape.safetensors";
    writer.write(path);
    openSafetensors(state, path);
}
BENCHMARK(BM_SafetensorsOpenLongShape)->Arg(7'900'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A header of nothing but short members that are no tensor entries, about 16 MB: the most members
// a header under the cap can hold, each one a refusal kept until the first by name is reported.
void BM_SafetensorsOpenManyMembers(benchmark::State& state) {
    const tessaro::testing::TemporaryHome home;
    const std::string header = tessaro::testing::manyMembersObject(16'000'000);
    const auto path = home.root() / "members.safetensors";
    tessaro::testing::writeBytes(path, tessaro::testing::safetensorsBytes(header.size(), header));
    openSafetensors(state, path);
}
BENCHMARK(BM_SafetensorsOpenManyMembers)->Unit(benchmark::kMillisecond)->Iterations(1);

// A length field of 4 GiB on a sparse file just large enough for it: nothing but the length is written.
void BM_SafetensorsOpenSparseHeaderClaim(benchmark::State& state) {
    const tessaro::testing::TemporaryHome home;
    const uint64_t claimed = uint64_t{4} << 30;
    const auto path = home.root() / "sparse.safetensors";
    tessaro::testing::writeBytes(path, tessaro::testing::safetensorsBytes(claimed, ""));
    std::filesystem::resize_file(path, 8 + claimed);
    openSafetensors(state, path);
}
BENCHMARK(BM_SafetensorsOpenSparseHeaderClaim)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
