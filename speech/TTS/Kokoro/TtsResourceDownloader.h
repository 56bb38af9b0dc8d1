#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/Shared/AssetDownloader.h"

namespace tessaro {

// The single-file downloads Kokoro needs besides its models: a lexicon file and the embedding
// file of a voice, fetched from the Kokoro repository into the synthesis cache when missing.
// Keeps no state; any thread. A file already in the cache is used as it is.
class TtsResourceDownloader {
public:
    TtsResourceDownloader() = delete;

    // <Kokoro folder>/name, fetched when nothing is there. Throws TTSError::modelNotFound for a
    // name that is not one plain file name, or when the fetch fails (detail "Failed to download
    // <name>: <reason>"); a body that is not a JSON object or array is never stored.
    static std::filesystem::path ensureLexiconFile(const std::string& name);
    // Makes sure <Kokoro folder>/voices/<voice>.json exists. Throws TTSError::modelNotFound for a
    // voice id refused by requireValidVoiceId, or when the fetch fails (detail "Voice embedding
    // JSON unavailable for <voice>: <reason>").
    static void ensureVoiceEmbedding(const std::string& voice);

    // The one check of a voice id before it becomes part of a path or an address: ASCII letters,
    // digits and "_" only. Throws TTSError::modelNotFound otherwise.
    static void requireValidVoiceId(const std::string& voice);

    // Hands a downloaded body on to the atomic writer only when it is JSON with an object or an
    // array at the top; otherwise throws foundation::JsonError and writes nothing.
    static AssetDownloader::TransferMode jsonTransfer();

private:
    static std::vector<uint8_t> downloadVoiceEmbedding(const std::string& voice);
};

}  // namespace tessaro
