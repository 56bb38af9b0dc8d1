// libFuzzer entry: one input is the start of a Qwen3 embedding table. An input whose last byte is
// odd is extended with a hole to the table's exact size, so that a good header passes the checks
// and rows are read; the last bytes choose the rows.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "speech/ASR/Qwen3/EmbeddingWeights.h"
#include "speech/ASR/Qwen3/Qwen3AsrConfig.h"
#include "tests/fuzz/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = tessaro::fuzz::writeInputFile("qwen3_asr_embeddings.bin", data, size);
    constexpr auto tableBytes =
        static_cast<off_t>(8 + tessaro::Qwen3AsrConfig::vocabSize * tessaro::Qwen3AsrConfig::hiddenSize * 2);
    if (size > 0 && (data[size - 1] & 1) != 0 && static_cast<off_t>(size) < tableBytes) {
        if (truncate(path.c_str(), tableBytes) != 0) return 0;
    }
    try {
        const tessaro::EmbeddingWeights weights(path);
        for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
            const int32_t id = static_cast<int32_t>(static_cast<uint32_t>(data[size - 1 - i]) |
                                                    static_cast<uint32_t>(data[size - 2 - i]) << 8 |
                                                    static_cast<uint32_t>(data[size - 3 - i]) << 16 |
                                                    static_cast<uint32_t>(data[size - 4 - i]) << 24);
            (void)weights.embedding(id);
        }
    } catch (const std::exception&) {
        // Refusing a file is a correct answer; only crashes, leaks and undefined behaviour are findings.
    }
    return 0;
}
