#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3RasSampler.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>
#include <utility>

namespace tessaro {

namespace {

std::vector<float> rasSoftmax(std::span<const float> x) {
    std::vector<float> e(x.begin(), x.end());
    if (e.empty()) return e;
    const float m = *std::max_element(e.begin(), e.end());
    float s = 0;
    for (auto& v : e) {
        v = std::exp(v - m);
        s += v;
    }
    if (s > 0) {
        for (auto& v : e) v /= s;
    }
    return e;
}

// The first index whose running sum passes u. When rounding leaves u above the whole sum, the last
// entry with positive probability: never an entry the distribution gave nothing (the last index
// is a stop token). -1 when no entry is positive.
int64_t rasDraw(const float* probs, size_t count, float u) {
    float running = 0;
    int64_t lastPositive = -1;
    for (size_t i = 0; i < count; ++i) {
        running += probs[i];
        if (probs[i] > 0) lastPositive = static_cast<int64_t>(i);
        if (u < running) return static_cast<int64_t>(i);
    }
    return lastPositive;
}

}  // namespace

uint64_t CosyVoice3RasSampler::SeedableRng::next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float CosyVoice3RasSampler::SeedableRng::nextFloat() {
    return static_cast<float>(next() >> 40) * 5.9604645e-8f;
}

CosyVoice3RasSampler::CosyVoice3RasSampler(float topP, int64_t topK, int64_t winSize, float tauR, int64_t vocabSize,
                                           uint64_t seed)
    : topP_(topP), topK_(topK), winSize_(winSize), tauR_(tauR), vocabSize_(vocabSize), rng_(seed) {}

void CosyVoice3RasSampler::seedTokens(std::vector<int32_t> tokens) {
    seedQueue_ = std::move(tokens);
    seedIdx_ = 0;
}

int32_t CosyVoice3RasSampler::sample(std::span<const float> logits, std::span<const int32_t> decodedSoFar) {
    if (seedIdx_ < seedQueue_.size()) return seedQueue_[seedIdx_++];
    assert(static_cast<int64_t>(logits.size()) == vocabSize_);
    std::vector<float> probs = rasSoftmax(logits);
    const int32_t pick = nucleus(probs);

    const size_t window = std::min(static_cast<size_t>(std::max<int64_t>(winSize_, 0)), decodedSoFar.size());
    const auto recent = decodedSoFar.subspan(decodedSoFar.size() - window);
    const auto repeats = std::count(recent.begin(), recent.end(), pick);
    if (static_cast<float>(repeats) < tauR_ * static_cast<float>(winSize_)) return pick;

    probs[static_cast<size_t>(pick)] = 0;
    const float s = std::accumulate(probs.begin(), probs.end(), 0.0f);
    // The pick held all the mass: there is nothing else to draw, and a draw over zeros would end
    // on the last index, a stop token the model gave no probability. Keep the pick.
    if (!(s > 0)) return pick;
    for (auto& p : probs) p /= s;
    return multinomial(probs);
}

int32_t CosyVoice3RasSampler::nucleus(const std::vector<float>& probs) {
    order_.resize(probs.size());
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(), [&](int32_t a, int32_t b) { return probs[a] > probs[b]; });
    candidateProbs_.clear();
    candidateIds_.clear();
    float c = 0;
    for (const int32_t index : order_) {
        if (c >= topP_ || static_cast<int64_t>(candidateIds_.size()) >= topK_) break;
        candidateProbs_.push_back(probs[index]);
        candidateIds_.push_back(index);
        c += probs[index];
    }
    const float t = std::accumulate(candidateProbs_.begin(), candidateProbs_.end(), 0.0f);
    if (!(t > 0)) return candidateIds_.empty() ? 0 : candidateIds_.front();
    for (auto& p : candidateProbs_) p /= t;
    const int64_t i = rasDraw(candidateProbs_.data(), candidateProbs_.size(), rng_.nextFloat());
    return candidateIds_[static_cast<size_t>(i)];
}

int32_t CosyVoice3RasSampler::multinomial(const std::vector<float>& probs) {
    return static_cast<int32_t>(rasDraw(probs.data(), probs.size(), rng_.nextFloat()));
}

}  // namespace tessaro
