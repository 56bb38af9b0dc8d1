// libFuzzer entry: one input is read as a vocabulary in both formats, JSON and text.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"
#include "tests/fuzz/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = tessaro::fuzz::writeInputFile("vocabulary", data, size);
    try {
        (void)tessaro::CustomVocabularyContext::load(path);
    } catch (const std::exception&) {
        // Refusing a file is a correct answer; only crashes, leaks and undefined behaviour are findings.
    }
    try {
        (void)tessaro::CustomVocabularyContext::loadFromSimpleFormat(path);
    } catch (const std::exception&) {
    }
    return 0;
}
