#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "speech/TTS/PocketTTS/PocketTtsConstants.h"
#include "speech/TTS/PocketTTS/PocketTtsLanguage.h"
#include "speech/TTS/PocketTTS/PocketTtsPrecision.h"
#include "speech/TTS/PocketTTS/PocketTtsVoiceData.h"

namespace tessaro {

class PocketTtsModelStore;
class PocketTtsSession;

// The public entry of PocketTTS synthesis for one language pack: text spoken at 24 kHz in one shot
// (WAV data, a detailed result or a file), as a stream of 80 ms frames or in a long-lived session,
// with stored voices (by name) or voices cloned from a recording. initialize() fetches and loads
// the pack; every synthesis, stream, session and file operation before it (or after cleanup())
// throws PocketTTSError::modelNotFound("PocketTTS model not initialized"). Cloning needs no
// initialize(). Any thread: no lock is held while models load or run, and calls share the loaded
// models; streams and sessions handed out run on regardless of the manager's state.
class PocketTtsManager {
public:
    using FrameStream = PocketTtsSynthesizer::FrameStream;

    // No disk or network access. directory: the base folder of the synthesis cache (absent:
    // ~/.cache/tessaro).
    explicit PocketTtsManager(std::string defaultVoice = PocketTtsConstants::defaultVoice,
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16);
    ~PocketTtsManager();

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;

    // Makes the pack present and loaded (quick when the store holds it already); the store's
    // error passes on and leaves the manager as it was.
    void initialize();
    // Not initialized again; the store keeps its models, constants and voices.
    void cleanup();
    // Used where a voice name is not given; not checked against the pack.
    void setDefaultVoice(std::string voice);

    // WAV data of the text in the voice (absent: the default voice), with a fresh random seed.
    std::vector<uint8_t> synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true);
    std::vector<uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                    float temperature = PocketTtsConstants::temperature, bool deEss = true);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text,
                                                             const std::optional<std::string>& voice = std::nullopt,
                                                             float temperature = PocketTtsConstants::temperature,
                                                             bool deEss = true);
    // The frames as they are made; a failure before generation starts is thrown here, a later one
    // ends the stream.
    FrameStream synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    float temperature = PocketTtsConstants::temperature);
    FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData,
                                    float temperature = PocketTtsConstants::temperature);
    // A started session; no seed: a random one. A named voice comes from the store.
    std::shared_ptr<PocketTtsSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                                  float temperature = PocketTtsConstants::temperature,
                                                  std::optional<uint64_t> seed = std::nullopt);
    // Synthesizes, then replaces outputFile in one step (a temporary file in its folder renamed
    // over it): any failure leaves an earlier file as it was. Logs the file's name only.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputFile,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::temperature, bool deEss = true);

    // Whether the Mimi encoder is on disk; false until the store knows its folder. Fetches nothing.
    bool isVoiceCloningAvailable() const;
    // Fetches and loads the Mimi encoder when needed, then clones the reference recording (any
    // audio file) or 24 kHz mono samples.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) const;
    // The cloned voice, returned only once it is saved too.
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& file);
    PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file) const;

private:
    // PocketTTSError::modelNotFound("PocketTTS model not initialized") unless initialized.
    void requireInitialized() const;
    // The voice name given, else the default one at the moment of the call.
    std::string resolveVoice(const std::optional<std::string>& voice) const;
    std::shared_ptr<PocketTtsSession> buildSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<uint64_t> seed);

    AppLogger logger_;
    const std::shared_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
    const PocketTtsLanguage language_;
};

}  // namespace tessaro
