// libFuzzer entry: one input is one ARPA language model file.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "tests/fuzz/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = tessaro::fuzz::writeInputFile("model.arpa", data, size);
    try {
        const auto model = tessaro::ARPALanguageModel::load(path);
        // Scoring reads every map the loader filled.
        for (const auto& [word, entry] : model.unigrams) (void)model.score(word, word);
        for (const auto& [previous, words] : model.bigrams) {
            for (const auto& [word, entry] : words) (void)model.score(word, previous);
        }
    } catch (const std::exception&) {
        // Refusing a file is a correct answer; only crashes, leaks and undefined behaviour are findings.
    }
    return 0;
}
