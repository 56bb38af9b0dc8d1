#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.h"
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/AudioSource.h"

namespace tessaro {

struct AsrModels;
class SlidingWindowAsrManager;
class StreamingAsrManager;

// Transcribes several live sources at once over one loaded set of Parakeet v3 models: every
// source gets its own started sliding-window recognizer on those same models and, independently,
// at most one cache-aware streaming engine that loads its own models.
//
// Safe to call from any thread; the lock is never held while models load or recognizers start.
// Calls for one source that overlap are merged: a second createStream or createEngine waits for
// the first and returns its result (or its failure), and overlapping loadModels calls share one
// load.
class SlidingWindowAsrSession {
public:
    using EngineFactory = std::function<std::shared_ptr<StreamingAsrManager>(StreamingModelVariant)>;
    using Streams = std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>>;

    // Engines come from the variant catalogue, with a default model configuration.
    SlidingWindowAsrSession();
    // Engines come from the factory instead (an unloaded engine for the variant).
    explicit SlidingWindowAsrSession(EngineFactory makeEngine);
    ~SlidingWindowAsrSession();
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Fetches (unless present) and loads the v3 int8 models into the default cache, unless loaded.
    void loadModels();
    // The shared models; null until loaded and after cleanup().
    std::shared_ptr<const AsrModels> loadedModels() const;

    // The source's recognizer, made on the shared models (loaded first when needed) and started
    // when it does not exist yet; an existing one is returned as it is and `config` is ignored.
    // Throws SlidingWindowAsrError::modelsNotLoaded when loading left no models; load and start
    // failures pass through and store nothing.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
    // Null when the source has none.
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the source's recognizer without stopping it.
    void removeStream(AudioSource source);
    Streams activeStreams() const;

    // The source's engine, made for the variant and loaded when it does not exist yet; an existing
    // one is returned as it is. Load failures pass through and store nothing.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the source's engine without resetting it.
    void removeEngine(AudioSource source);

    // Cancels every recognizer, resets every engine (ignoring failures), then forgets them all
    // and the models. The session stays usable.
    void cleanup();

private:
    std::shared_ptr<SlidingWindowAsrManager> makeStream(AudioSource source, const SlidingWindowAsrConfig& config);
    std::shared_ptr<StreamingAsrManager> makeEngine(StreamingModelVariant variant, AudioSource source);

    const AppLogger logger_{"SlidingWindowSession"};
    const EngineFactory makeEngine_;

    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::shared_ptr<const AsrModels> loadedModels_;
    Streams streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
    // Work under way, whose outcome overlapping calls share.
    std::map<std::monostate, std::shared_future<std::shared_ptr<const AsrModels>>> modelsLoading_;
    std::map<AudioSource, std::shared_future<std::shared_ptr<SlidingWindowAsrManager>>> streamsStarting_;
    std::map<AudioSource, std::shared_future<std::shared_ptr<StreamingAsrManager>>> enginesLoading_;
};

}  // namespace tessaro
