/*
 * The manager is the engine's front end. It owns one shared model store for its language, folder
 * and precision. initialize loads the store and sets the flag that every synthesis and session
 * call checks first, and each such call binds the store through withModelStore while the static
 * pipeline runs. mutex_ guards the flag and the default voice. Cloning calls go straight to the
 * store or the cloner without checking the flag.
 */
#include "speech/TTS/PocketTTS/PocketTtsManager.h"

#include <utility>

#include "platform/foundation/AtomicFile.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsModelStore.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSession.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"

namespace tessaro {

namespace fs = std::filesystem;

// The store is only created here; nothing is loaded until initialize.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<fs::path> directory, PocketTtsPrecision precision)
    : logger_("PocketTtsManager"),
      modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision)),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

PocketTtsManager::~PocketTtsManager() = default;

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // The load runs outside the lock; if it throws, the flag stays as it was.
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::cleanup() {
    // Only the flag is cleared; the store and what it holds are left alone.
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

void PocketTtsManager::requireInitialized() const {
    std::lock_guard lock(mutex_);
    // Each synthesis and session entry calls this first, so an uninitialized manager fails with
    // modelNotFound before the store is bound.
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

std::string PocketTtsManager::resolveVoice(const std::optional<std::string>& voice) const {
    // A given voice is used without the lock; the default is copied under it, so a concurrent
    // setDefaultVoice cannot tear the read.
    if (voice) return *voice;
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

std::vector<uint8_t> PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                                  float temperature, bool deEss) {
    return synthesizeDetailed(text, voice, temperature, deEss).audio;
}

std::vector<uint8_t> PocketTtsManager::synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                  float temperature, bool deEss) {
    requireInitialized();
    // With no seed given, the synthesizer takes a fresh secure random seed, so repeated calls
    // differ.
    return PocketTtsSynthesizer::withModelStore(modelStore_, [&] {
               return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, std::nullopt, deEss);
           })
        .audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                           const std::optional<std::string>& voice,
                                                                           float temperature, bool deEss) {
    requireInitialized();
    // The voice name is resolved once, before binding, so a later default change does not affect
    // this call.
    const std::string name = resolveVoice(voice);
    return PocketTtsSynthesizer::withModelStore(modelStore_, [&] {
        return PocketTtsSynthesizer::synthesize(text, name, temperature, std::nullopt, deEss);
    });
}

PocketTtsManager::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                    const std::optional<std::string>& voice,
                                                                    float temperature) {
    requireInitialized();
    const std::string name = resolveVoice(voice);
    // The stream comes back at once; the generating task is started inside the binding and so
    // keeps seeing this store after the call returns.
    return PocketTtsSynthesizer::withModelStore(modelStore_, [&] {
        return PocketTtsSynthesizer::synthesizeStreaming(text, name, temperature, std::nullopt);
    });
}

PocketTtsManager::FrameStream PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                    const PocketTtsVoiceData& voiceData,
                                                                    float temperature) {
    requireInitialized();
    return PocketTtsSynthesizer::withModelStore(modelStore_, [&] {
        return PocketTtsSynthesizer::synthesizeStreaming(text, voiceData, temperature, std::nullopt);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const std::optional<std::string>& voice,
                                                                float temperature, std::optional<uint64_t> seed) {
    requireInitialized();
    // The voice is looked up in the store directly, outside any binding, and copied here before
    // the session is built.
    const PocketTtsVoiceData voiceData = modelStore_->voiceData(resolveVoice(voice));
    return buildSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                float temperature, std::optional<uint64_t> seed) {
    requireInitialized();
    return buildSession(voiceData, temperature, seed);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::buildSession(const PocketTtsVoiceData& voiceData,
                                                                 float temperature, std::optional<uint64_t> seed) {
    // The session's voice prefill runs while the store is bound.
    return PocketTtsSynthesizer::withModelStore(
        modelStore_, [&] { return PocketTtsSynthesizer::makeSession(voiceData, temperature, seed); });
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputFile,
                                        const std::optional<std::string>& voice, float temperature, bool deEss) {
    // Nothing is removed up front: the old file stays until the new audio replaces it whole. A
    // folder that cannot hold it fails before the synthesis.
    platform::foundation::checkFolderOfFileExists(outputFile);
    const std::vector<uint8_t> audio = synthesize(text, voice, temperature, deEss);
    // The new file replaces the old one whole, and only after synthesis succeeded.
    platform::foundation::writeFileAtomically(outputFile, audio.data(), audio.size());
    logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    // The encoder is loaded on first need; no initialized check applies to cloning.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const fs::path& file) const {
    // Uses neither the store nor the flag; it writes the file directly.
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& file) {
    PocketTtsVoiceData voice = cloneVoice(audioFile);
    // A failed save throws, and the cloned voice is lost with it.
    PocketTtsVoiceCloner::saveVoice(voice, file);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const fs::path& file) const {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace tessaro
