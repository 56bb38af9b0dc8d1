#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrManager.h"

namespace tessaro {

std::shared_ptr<AsrManager> AsrManager::create(ASRConfig config) {
    return std::shared_ptr<AsrManager>(new AsrManager(std::move(config)));
}

AsrManager::AsrManager(ASRConfig config) : config_(std::move(config)) {}

AsrManager::Vocabulary AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

void AsrManager::setVocabulary(Vocabulary vocabulary) {
    std::lock_guard lock(mutex_);
    vocabulary_ = std::move(vocabulary);
}

}  // namespace tessaro
