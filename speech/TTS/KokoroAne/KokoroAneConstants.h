/*
 * Fixed figures of the synthesis chain and the file names used to find its assets, both locally
 * and remotely.
 */
#pragma once

#include <cstdint>

namespace tessaro {

// The fixed figures and file names of the Kokoro chain for the Neural Engine.
struct KokoroAneConstants {
    static constexpr int64_t sampleRate = 24000;
    static constexpr int32_t bosTokenId = 0;
    // Both boundary tokens use the same id.
    static constexpr int32_t eosTokenId = 0;
    // 510 phonemes and the two boundary ids.
    static constexpr int64_t maxInputTokens = 512;
    static constexpr int64_t maxPhonemeLength = 510;
    // One voice-pack row per phoneme position, matching maxPhonemeLength.
    static constexpr int64_t voicePackRows = 510;
    // 256 columns hold the two 128-wide vectors of a row, one after the other.
    static constexpr int64_t voicePackCols = 256;
    // One row: the timbre vector, then the style vector.
    static constexpr int64_t styleDimension = 128;
    // The frame limit past which acousticFramesExceedCap is raised.
    static constexpr int64_t maxAcousticFrames = 2000;
    static constexpr float defaultSpeed = 1.0f;
    static constexpr const char* defaultVoice = "af_heart";
    static constexpr const char* defaultVoiceMandarin = "zf_001";

    static constexpr const char* g2pSubdir = "g2p";
    static constexpr const char* g2pPinyinSingleFile = "pinyin_single.bin";
    static constexpr const char* g2pPinyinPhrasesFile = "pinyin_phrases.bin";
    // The local and remote names are separate constants and may differ, even though they are equal
    // here.
    static constexpr const char* g2pPinyinSingleRemoteFile = "pinyin_single.bin";
    static constexpr const char* g2pPinyinPhrasesRemoteFile = "pinyin_phrases.bin";
    static constexpr const char* g2pRemoteRepo = "Tessarlab/kokoro-82m-coreml";
    static constexpr const char* g2pRemoteSubdir = "ANE-zh/assets";
    static constexpr const char* jiebaHmmStartFile = "jieba_hmm_start.bin";
    static constexpr const char* jiebaHmmTransFile = "jieba_hmm_trans.bin";
    static constexpr const char* jiebaHmmEmitFile = "jieba_hmm_emit.bin";
    static constexpr const char* jiebaHmmStartRemoteFile = "jieba_hmm_start.bin";
    static constexpr const char* jiebaHmmTransRemoteFile = "jieba_hmm_trans.bin";
    static constexpr const char* jiebaHmmEmitRemoteFile = "jieba_hmm_emit.bin";
    static constexpr const char* g2pwSubdir = "g2pw";
    static constexpr const char* g2pwRemoteSubdir = "ANE-zh/g2pw";
    static constexpr const char* g2pwModelBundle = "g2pw.mlmodelc";
    static constexpr const char* g2pwVocabFile = "vocab.txt";
    static constexpr const char* g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
    static constexpr const char* g2pwVocabRemoteFile = "vocab.txt";
    static constexpr const char* g2pwPolyphonicCharsRemoteFile = "POLYPHONIC_CHARS.txt";
};

}  // namespace tessaro
