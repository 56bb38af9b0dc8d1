#include "tests/support/tts/MandarinAssets.h"

#include <stdexcept>

namespace tessaro::testing::tts {

namespace {

void appendPinyinReadings(std::string& out, const std::vector<std::string>& readings) {
    if (readings.size() > 255) throw std::invalid_argument("at most 255 readings");
    out.push_back(static_cast<char>(readings.size()));
    for (const std::string& reading : readings) {
        if (reading.size() > 255) throw std::invalid_argument("a reading is at most 255 bytes");
        out.push_back(static_cast<char>(reading.size()));
        out += reading;
    }
}

}  // namespace

std::string pinyinSinglesBytes(const std::vector<PinyinSingleRecord>& records) {
    std::string out;
    for (const PinyinSingleRecord& record : records) {
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(record.codePoint >> shift & 0xFF));
        appendPinyinReadings(out, record.readings);
    }
    return out;
}

std::string pinyinPhrasesBytes(const std::vector<PinyinPhraseRecord>& records) {
    std::string out;
    for (const PinyinPhraseRecord& record : records) {
        if (record.text.size() > 0xFFFF) throw std::invalid_argument("a phrase is at most 65535 bytes");
        out.push_back(static_cast<char>(record.text.size() & 0xFF));
        out.push_back(static_cast<char>(record.text.size() >> 8));
        out += record.text;
        appendPinyinReadings(out, record.readings);
    }
    return out;
}

}  // namespace tessaro::testing::tts
