/*
 * Audio goes into an audio queue, resampled to the model rate when a source rate is given. It
 * leaves in whole chunks with context and becomes log10-mel frames, each shifted by a per-band
 * running mean, which fill a second queue that is cut into feature windows. emitNextChunk loads
 * each window into the provider's single input, together with a slice of the warm-up mask whose
 * cursor advances by chunkSize until it reaches the mask's end. Snapshots hold the recurrent
 * state, both queues, the mean, its count and the cursor, so rollback can return to them. Every
 * public method takes the lock, and computeQueuedFeaturesLocked expects it to be held already.
 */
#include "speech/Diarizer/LS-EEND/LSEENDFeatureProvider.h"

#include <algorithm>

#include "speech/Diarizer/LS-EEND/LSEENDError.h"

namespace tessaro {

namespace {

// metadata_ is the first member declared, so checking here makes validate throw before any later
// initialiser reads the sizes.
LSEENDMetadata validated(const LSEENDMetadata& metadata) {
    metadata.validate();
    return metadata;
}

// The third argument is the right context. For example, with nFFT 400 and hop 160, halfFFT is 200
// and the right context is 40 samples.
StreamingChunkQueue makeAudioQueue(const LSEENDMetadata& m) {
    const int64_t halfFFT = m.nFFT() / 2;
    return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, halfFFT, halfFFT - m.hopLength, 1);
}

StreamingChunkQueue makeMelQueue(const LSEENDMetadata& m) {
    return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize, m.contextSize - m.subsampling + 1, m.nMels);
}

// For example, convDelay 2 and chunkSize 4 give 0,0,1,1,1,1.
std::vector<float> warmupMask(const LSEENDMetadata& m) {
    std::vector<float> mask(static_cast<size_t>(m.convDelay), 0.0f);
    mask.resize(static_cast<size_t>(m.convDelay + m.chunkSize), 1.0f);
    return mask;
}

}  // namespace

// When restoring, the state, queues, mean, count and mask cursor come from the snapshot, while the
// mask is always rebuilt from the metadata.
LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata, std::optional<Snapshot> restoringFrom)
    : metadata_(validated(metadata)),
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>(
          static_cast<int>(metadata_.sampleRate), static_cast<int>(metadata_.nMels), static_cast<int>(metadata_.nFFT()),
          static_cast<int>(metadata_.hopLength), static_cast<int>(metadata_.winLength), /*preemph=*/0.0f,
          /*padTo=*/1, /*logFloor=*/1e-10f, AudioMelSpectrogram::LogFloorMode::clamped, /*windowPeriodic=*/true)),
      converter_(static_cast<double>(metadata_.sampleRate)),
      input_(metadata_, restoringFrom ? std::optional<LSEENDState>(restoringFrom->state) : std::nullopt),
      melQueue_(restoringFrom ? restoringFrom->melQueue : makeMelQueue(metadata_)),
      audioQueue_(restoringFrom ? restoringFrom->audioQueue : makeAudioQueue(metadata_)),
      cmnMean_(restoringFrom ? restoringFrom->cmnMean : std::vector<float>(static_cast<size_t>(metadata_.nMels), 0.0f)),
      cmnCount_(restoringFrom ? restoringFrom->cmnCount : 0),
      decoderMaskEnd_(restoringFrom ? restoringFrom->decoderMaskEnd : 0),
      decoderMask_(warmupMask(metadata_)),
      flushSampleCount_(metadata_.flushSampleCount()),
      chunkFrames_(metadata_.chunkSize),
      nMels_(metadata_.nMels) {}

LSEENDFeatureProvider::~LSEENDFeatureProvider() = default;

void LSEENDFeatureProvider::computeQueuedFeaturesLocked() {
    // Every whole chunk queued so far is converted in one pass; with none ready, nothing changes.
    const std::optional<std::span<const float>> slice = audioQueue_.popAllChunks();
    if (!slice) return;
    AudioMelSpectrogram::FlatResult mel = melSpectrogram_->computeFlatTransposed(
        *slice, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
    const auto frameFloats = static_cast<size_t>(nMels_);
    const size_t valueCount = static_cast<size_t>(mel.melLength) * frameFloats;
    float* values = mel.mel.data();
    for (size_t i = 0; i < valueCount; ++i) values[i] *= log10Scale;
    // The mean already includes the frame it normalises.
    for (size_t offset = 0; offset < valueCount; offset += frameFloats) {
        ++cmnCount_;
        const float weight = 1.0f / static_cast<float>(cmnCount_);
        for (size_t m = 0; m < frameFloats; ++m) {
            cmnMean_[m] += weight * (values[offset + m] - cmnMean_[m]);
            values[offset + m] -= cmnMean_[m];
        }
    }
    melQueue_.append(std::span<const float>(values, valueCount));
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
    std::lock_guard guard(lock_);
    // Without eager preprocessing, the features are computed later by emitNextChunk or by a
    // flushing drain.
    if (sampleRate) {
        audioQueue_.append(converter_.resample(std::vector<float>(samples.begin(), samples.end()), *sampleRate));
    } else {
        audioQueue_.append(samples);
    }
    if (eagerPreprocessing) computeQueuedFeaturesLocked();
}

int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& path) {
    // The file is decoded and resampled before the lock is taken, and the return value counts
    // resampled samples.
    const std::vector<float> samples = converter_.resampleAudioFile(path);
    std::lock_guard guard(lock_);
    audioQueue_.append(samples);
    computeQueuedFeaturesLocked();
    return static_cast<int64_t>(samples.size());
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
    std::lock_guard guard(lock_);
    // Audio queued without eager preprocessing is converted here, so no window is missed.
    computeQueuedFeaturesLocked();
    const std::optional<std::span<const float>> window = melQueue_.popNextChunk();
    if (!window) return nullptr;
    // Worked with mask 0,0,1,1,1,1: the first chunk takes slice 0..4 with warmup min(4, 2) = 2,
    // the second takes 2..6 with warmup 0, and later chunks stay on 2..6.
    const auto maskCount = static_cast<int64_t>(decoderMask_.size());
    const int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
    decoderMaskEnd_ = end;
    const int64_t start = end - chunkFrames_;
    const int64_t warmup = std::min(chunkFrames_, maskCount - end);
    input_.loadInputs(*window, std::span<const float>(decoderMask_).subspan(static_cast<size_t>(start),
                                                                             static_cast<size_t>(chunkFrames_)),
                      warmup);
    return &input_;
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
    std::lock_guard guard(lock_);
    audioQueue_.append(std::vector<float>(static_cast<size_t>(flushSampleCount_), 0.0f));
    const int64_t chunk = audioQueue_.chunkFloats;
    // The remainder is measured past the context. For example, chunk 640, context 200 and 1000
    // unread floats give remainder 160 and pad 480, leaving exactly two chunks; with fewer unread
    // floats than the context, pad is 0.
    const int64_t remainder = std::max<int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats) % chunk;
    int64_t pad = (chunk - remainder) % chunk;
    // A feature window reaches past its chunk by the feature queue's right context. Where that is
    // above zero, the last windows wait for frames beyond the audio chunks queued so far: whole
    // chunks more of silence give them, so every frame the audio spans is released.
    const int64_t rightContextFrames = metadata_.contextSize - metadata_.subsampling + 1;
    const int64_t framesPerChunk = metadata_.chunkSize * metadata_.subsampling;
    // Ceiling division: 3 right-context frames with 40 frames per chunk add one whole chunk of
    // silence.
    if (rightContextFrames > 0) pad += (rightContextFrames + framesPerChunk - 1) / framesPerChunk * chunk;
    if (pad > 0) audioQueue_.append(std::vector<float>(static_cast<size_t>(pad), 0.0f));
    if (flush) computeQueuedFeaturesLocked();
}

// Counts feature windows only, so audio that has not yet been converted is not included.
int64_t LSEENDFeatureProvider::readyChunks() const {
    std::lock_guard guard(lock_);
    return melQueue_.readyChunks();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() {
    std::lock_guard guard(lock_);
    // The state is copied because each prediction replaces the live state.
    return Snapshot(input_.state.copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_, decoderMaskEnd_);
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
    std::lock_guard guard(lock_);
    // With keepingState, the recurrent state from after the rolled-back chunks stays in place.
    if (!keepingState) input_.state = std::move(snapshot.state);
    melQueue_ = std::move(snapshot.melQueue);
    audioQueue_ = std::move(snapshot.audioQueue);
    cmnMean_ = std::move(snapshot.cmnMean);
    cmnCount_ = snapshot.cmnCount;
    decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

void LSEENDFeatureProvider::reset() {
    std::lock_guard guard(lock_);
    // With the count at zero, the next frame starts a fresh mean, and a cursor of 0 replays the
    // warm-up mask.
    std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
    cmnCount_ = 0;
    decoderMaskEnd_ = 0;
    melQueue_.reset();
    audioQueue_.reset();
    input_.resetState();
}

}  // namespace tessaro
