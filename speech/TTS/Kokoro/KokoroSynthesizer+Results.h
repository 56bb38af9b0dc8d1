#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/ModelNames.h"
#include "speech/TTS/Kokoro/KokoroSynthesizer.h"
#include "speech/TTS/Kokoro/TextChunk.h"

namespace tessaro {

// One synthesized chunk: what it said, with which model, and its own samples at 24 kHz.
struct KokoroSynthesizer::ChunkInfo {
    int index = 0;
    std::string text;
    int wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    int64_t pauseAfterMs = 0;
    int tokenCount = 0;  // input ids, boundary ids included
    std::vector<float> samples;
    ModelNames::TTS::Variant variant = ModelNames::TTS::Variant::fiveSecond;

    bool operator==(const ChunkInfo&) const = default;
};

// Size figures of one run.
struct KokoroSynthesizer::Diagnostics {
    std::map<ModelNames::TTS::Variant, int64_t> variantFootprints;  // compiled model folder bytes
    int64_t lexiconEntryCount = 0;
    int64_t lexiconEstimatedBytes = 0;
    int64_t audioSampleBytes = 0;  // 4 per joined sample
    int64_t outputWavBytes = 0;

    Diagnostics updating(int64_t newAudioSampleBytes, int64_t newOutputWavBytes) const {
        Diagnostics copy = *this;
        copy.audioSampleBytes = newAudioSampleBytes;
        copy.outputWavBytes = newOutputWavBytes;
        return copy;
    }

    bool operator==(const Diagnostics&) const = default;
};

struct KokoroSynthesizer::SynthesisResult {
    std::vector<uint8_t> audio;  // the whole utterance as WAV
    std::vector<ChunkInfo> chunks;  // in text order
    std::optional<Diagnostics> diagnostics;

    bool operator==(const SynthesisResult&) const = default;
};

// Input-id capacities of the two models; no order between them is assumed.
struct KokoroSynthesizer::TokenCapacities {
    int shortCapacity = 0;  // the 5-second model
    int longCapacity = 0;   // the 15-second model

    int capacity(ModelNames::TTS::Variant variant) const {
        return variant == ModelNames::TTS::Variant::fiveSecond ? shortCapacity : longCapacity;
    }

    bool operator==(const TokenCapacities&) const = default;
};

// A chunk's details known before its model runs.
struct KokoroSynthesizer::ChunkInfoTemplate {
    int index = 0;
    std::string text;
    int wordCount = 0;
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    int64_t pauseAfterMs = 0;
    int tokenCount = 0;
    ModelNames::TTS::Variant variant = ModelNames::TTS::Variant::fiveSecond;
    int targetTokens = 0;  // the chosen model's capacity: the inputs are padded or cut to it

    ChunkInfo withSamples(std::vector<float> samples) const {
        return ChunkInfo{index, text, wordCount, words, atoms, pauseAfterMs, tokenCount, std::move(samples), variant};
    }

    bool operator==(const ChunkInfoTemplate&) const = default;
};

struct KokoroSynthesizer::ChunkEntry {
    TextChunk chunk;
    std::vector<int32_t> inputIds;  // boundary id 0 at both ends
    ChunkInfoTemplate chunkTemplate;  // "template" is a keyword

    bool operator==(const ChunkEntry&) const = default;
};

}  // namespace tessaro
