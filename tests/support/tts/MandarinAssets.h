#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Writers of the Mandarin asset files, byte for byte as the readers expect them; a test cuts the
// result wherever it likes.
namespace tessaro::testing::tts {

struct PinyinSingleRecord {
    uint32_t codePoint = 0;
    std::vector<std::string> readings;
};

struct PinyinPhraseRecord {
    std::string text;
    std::vector<std::string> readings;
};

// "pinyin_single.bin" and "pinyin_phrases.bin": records in the given order, duplicates kept.
std::string pinyinSinglesBytes(const std::vector<PinyinSingleRecord>& records);
std::string pinyinPhrasesBytes(const std::vector<PinyinPhraseRecord>& records);

}  // namespace tessaro::testing::tts
