/*
 * Loads the Parakeet models of one version on demand and publishes the resulting manager under a
 * mutex. Recognition runs on a shared_ptr copy of that manager, so a concurrent reload cannot
 * destroy it in the middle of a call. transcribe calls ensureLoaded first and then reads the
 * installed manager. It times only the recognition and cleans the text before returning it
 * together with the raw result.
 */
#include "app/ASR/Transcriber.h"

#include <chrono>
#include <utility>

#include "platform/foundation/PlatformError.h"
#include "platform/text/CharacterProperties.h"
#include "speech/ASR/Parakeet/ASRConfig.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.h"

namespace morvane {

using tessaro::AsrManager;
using tessaro::AsrModels;
using tessaro::ParakeetEncoderPrecision;

Transcriber::Transcriber(tessaro::AsrModelVersion version) : version_(version) {}

Transcriber::~Transcriber() = default;

std::shared_ptr<AsrManager> Transcriber::installedManager() const {
    std::lock_guard lock(mutex_);
    return manager_;
}

void Transcriber::ensureLoaded() {
    // This check takes the lock only briefly, and a manager installed by any earlier caller is
    // reused.
    if (installedManager()) return;
    // No lock across the load: a caller that arrives meanwhile loads as well.
    const auto folder = AsrModels::download(std::nullopt, false, version_, ParakeetEncoderPrecision::int8);
    auto models = AsrModels::load(folder, std::nullopt, version_, ParakeetEncoderPrecision::int8);
    auto manager = AsrManager::create(tessaro::ASRConfig::defaultConfig());
    manager->loadModels(std::move(models));
    std::lock_guard lock(mutex_);
    // This assignment overwrites whatever another caller installed meanwhile, and the older
    // manager lives on while a copy still holds it.
    manager_ = std::move(manager);
}

Transcriber::Transcription Transcriber::transcribe(const std::vector<float>& samples) {
    ensureLoaded();
    const auto manager = installedManager();
    if (!manager) {
        throw platform::foundation::PlatformException(
            platform::foundation::PlatformError::make("Transcriber", 1, "ASR manager failed to load"));
    }
    auto decoderState = tessaro::TdtDecoderState::make(2);
    const auto start = std::chrono::steady_clock::now();
    tessaro::ASRResult result = manager->transcribe(samples, decoderState);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The integer division truncates, so 1,999,999 ns is reported as 1 ms.
    const auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000);
    std::string text = cleanedText(result.text);
    return {std::move(text), ms, std::move(result)};
}

std::string Transcriber::cleanedText(std::string_view text) {
    static constexpr std::string_view spanStart = "E5RT encountered";
    static constexpr std::string_view spanEnd = "zero shape error.";
    std::string cleaned(text);
    // Each pass erases one span from its start marker through the end marker. For example, "aE5RT
    // encountered xzero shape error.b" becomes "ab", and a span with no end marker cuts off the
    // rest of the text.
    for (size_t start; (start = cleaned.find(spanStart)) != std::string::npos;) {
        const size_t end = cleaned.find(spanEnd, start);
        if (end == std::string::npos) {
            cleaned.erase(start);
            break;
        }
        cleaned.erase(start, end + spanEnd.size() - start);
    }
    return std::string(platform::text::trimmed(cleaned, platform::text::ScalarSet::whitespacesAndNewlines));
}

}  // namespace morvane
