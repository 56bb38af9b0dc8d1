// libFuzzer entry: one input is one "tokenizer.json"; a loaded tokenizer encodes a few texts.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BpeTokenizer.h"
#include "tests/fuzz/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = tessaro::fuzz::writeInputFile("tokenizer.json", data, size);
    try {
        const auto tokenizer = tessaro::BpeTokenizer::load(path.parent_path());
        for (const char* text : {"", "Kubernetes", "new york city", " a  b\tc", "caf\xC3\xA9 \xEF\xAC\x81"}) {
            (void)tokenizer.encode(text, false);
        }
    } catch (const std::exception&) {
        // Refusing a file is a correct answer; only crashes, leaks and undefined behaviour are findings.
    }
    return 0;
}
