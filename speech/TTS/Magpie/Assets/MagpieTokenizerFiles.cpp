/*
 * Maps each Magpie language to its tokenizer name and to the files the downloader must find for it
 * in the tokenizer folder. files() builds every name except Mandarin's from tokenizerName(), so
 * renaming a tokenizer there also renames its files.
 */
#include "speech/TTS/Magpie/Assets/MagpieTokenizerFiles.h"

namespace tessaro {

std::string MagpieTokenizerFiles::tokenizerName(MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::english: return "english_phoneme";
        case MagpieLanguage::spanish: return "spanish_phoneme";
        case MagpieLanguage::german: return "german_phoneme";
        case MagpieLanguage::french: return "french_chartokenizer";
        case MagpieLanguage::italian: return "italian_phoneme";
        case MagpieLanguage::vietnamese: return "vietnamese_phoneme";
        case MagpieLanguage::mandarin: return "mandarin_phoneme";
        case MagpieLanguage::hindi: return "hindi_chartokenizer";
    }
    // Reached only for a value outside the listed enumerators; the caller then gets an empty name.
    return "";
}

std::vector<std::string> MagpieTokenizerFiles::files(MagpieLanguage language) {
    const std::string name = tokenizerName(language);
    switch (language) {
        case MagpieLanguage::english:
        case MagpieLanguage::spanish:
        case MagpieLanguage::italian:
        // Phoneme tokenizers need a token table and a pronunciation dictionary; for example,
        // english gives english_phoneme_token2id.json and english_phoneme_phoneme_dict.json.
        case MagpieLanguage::vietnamese: return {name + "_token2id.json", name + "_phoneme_dict.json"};
        case MagpieLanguage::german:
            return {name + "_token2id.json", name + "_phoneme_dict.json", name + "_heteronyms.json"};
        case MagpieLanguage::french:
        case MagpieLanguage::hindi: return {name + "_token2id.json"};
        case MagpieLanguage::mandarin:
            // Mandarin's seven names are written out in full, and the pypinyin and jieba files do
            // not start with the tokenizer name.
            return {"mandarin_phoneme_token2id.json",   "mandarin_phoneme_pinyin_dict.json",
                    "mandarin_phoneme_tone_dict.json",  "mandarin_phoneme_ascii_letter_dict.json",
                    "mandarin_pypinyin_char_dict.json", "mandarin_pypinyin_phrase_dict.json",
                    "mandarin_jieba_dict.json"};
    }
    // Only a value outside the listed enumerators gets here; it still yields one token-table name,
    // so the list is not empty.
    return {name + "_token2id.json"};
}

}  // namespace tessaro
