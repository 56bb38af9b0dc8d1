#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/Shared/Error.h"
#include "speech/TTS/Shared/SafetensorsHeader.h"
#include "speech/TTS/PocketTTS/PocketTtsVoiceData.h"
#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

namespace tessaro {

// The fixed tables of one language pack.
struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // 32 values, the start-of-sequence latent
    std::vector<float> textEmbedTable;  // row-major, rows of 1024; row i embeds token i
    SentencePieceTokenizer tokenizer;
};

// Reads the "constants_bin" folder of a language pack: its tables and its stored voices.
// Stateless; any thread may call it.
class PocketTtsConstantsLoader {
public:
    class LoadError : public Error {
    public:
        enum class Case { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

        static LoadError fileNotFound(std::string text);
        static LoadError invalidSize(std::string text, int64_t expected, int64_t actual);
        static LoadError malformed(std::string text);
        static LoadError tokenizerLoadFailed(std::string text);

        Case kind() const noexcept { return kind_; }
        const std::string& text() const noexcept { return text_; }
        // Set for invalidSize only.
        int64_t expected() const noexcept { return expected_; }
        int64_t actual() const noexcept { return actual_; }

    private:
        LoadError(Case kind, std::string text, int64_t expected, int64_t actual);

        Case kind_;
        std::string text_;
        int64_t expected_ = 0;
        int64_t actual_ = 0;
    };

    // languageFolder is the pack's root; the files lie in its "constants_bin". The tokenizer is read
    // before the text table, whose rows may not outnumber its pieces: no token id reaches further.
    // Throws LoadError, or the platform's error when a file cannot be read.
    static PocketTtsConstantsBundle load(const std::filesystem::path& languageFolder);
    // The stored voice of that name (cleaned to letters, numbers and "_"), which must have
    // modelLayers layers (the language's transformer layers) and at most the 512 positions of
    // the models' cache (PocketTtsConstants::kvCacheMaxLen): a voice's size is checked before any
    // of its values are copied.
    static PocketTtsVoiceData loadVoice(std::string_view voiceName, const std::filesystem::path& languageFolder,
                                        int64_t modelLayers);
    // The same for the bytes of a voice file not yet on disk (a fetched body): the same checks
    // and errors, named by the cleaned voice name.
    static PocketTtsVoiceData voiceFromBytes(std::span<const uint8_t> bytes, std::string_view voiceName,
                                             int64_t modelLayers);
    // The name as voice files are named: only its letters, numbers and "_", in order.
    static std::string cleanVoiceName(std::string_view voiceName);

    PocketTtsConstantsLoader() = delete;

private:
    // The voice file's tensors, the reader's refusals worded as LoadError.
    static std::map<std::string, SafetensorsHeader::Tensor> parseSafetensors(std::span<const uint8_t> bytes,
                                                                             std::string_view fileLabel);
    static PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(std::span<const uint8_t> bytes, std::string_view voiceName,
                                                         int64_t modelLayers);
    // Logs the loaded voice and wraps the snapshot; cleanName is already cleaned.
    static PocketTtsVoiceData voiceFromSnapshot(PocketTtsVoiceCacheSnapshot snapshot, const std::string& cleanName);
};

}  // namespace tessaro
