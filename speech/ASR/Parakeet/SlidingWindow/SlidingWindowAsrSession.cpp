/*
 * Keeps one session's shared models, its sliding-window recognizers for each source and its
 * streaming engines for each source behind one mutex, and makes each of them at most once even
 * when calls overlap. loadModels, createStream and createEngine all go through sessionMakeOnce. It
 * returns a stored value if there is one, joins a make already under way for the same key through
 * a shared future, or else registers its own future, does the slow work without the lock and
 * stores the result. cleanup copies the maps, cancels and resets outside the lock, then clears the
 * maps and the models.
 */
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.h"
#include "speech/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModels.h"
#include "speech/ASR/Shared/StreamingAsrManager.h"

namespace tessaro {

namespace {

// Builds an owned string so it can be joined with "+" in the log messages below.
std::string sessionSourceName(AudioSource source) { return std::string(audioSourceName(source)); }

// Makes the value for the key once at a time: `existing` (called under the lock) returns a value
// made before; otherwise a make under way for the key is waited for and its outcome shared, or
// this call makes the value and `store` (under the lock) keeps it.
template <typename Key, typename Value, typename Existing, typename Make, typename Store, typename OnWait>
Value sessionMakeOnce(std::mutex& mutex, std::map<Key, std::shared_future<Value>>& underWay, const Key& key,
                      Existing existing, Make make, Store store, OnWait onWait) {
    // The promise is fulfilled only on the making path; on the other paths its future was never
    // taken, so dropping it unfulfilled has no effect.
    std::promise<Value> promise;
    std::shared_future<Value> running;
    {
        std::lock_guard lock(mutex);
        // `existing` runs with the lock held, so it must not lock `mutex` itself; the lambdas
        // passed here only read a map and log.
        if (std::optional<Value> made = existing()) return *made;
        if (const auto found = underWay.find(key); found != underWay.end()) {
            running = found->second;
        } else {
            // The future is registered before the lock is released, so a second caller for the
            // same key finds it and waits instead of starting a duplicate make.
            underWay.emplace(key, promise.get_future().share());
        }
    }
    if (running.valid()) {
        onWait();
        // get() rethrows the maker's exception, so every waiter sees the same failure that the
        // first caller saw.
        return running.get();
    }
    try {
        // `make` runs without the lock, so readers and other keys are not blocked. It may nest
        // another sessionMakeOnce on a different map, as makeStream does through loadModels,
        // without deadlocking.
        Value value = make();
        {
            std::lock_guard lock(mutex);
            store(value);
            // Storing and erasing in one critical section means no caller can find neither the
            // value nor the under-way entry, so no second make can start.
            underWay.erase(key);
        }
        promise.set_value(value);
        return value;
    } catch (...) {
        {
            std::lock_guard lock(mutex);
            // Erasing on failure makes a later call retry instead of joining a failed future;
            // callers already waiting get the exception through the promise.
            underWay.erase(key);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
}

}  // namespace

// Delegates, so both constructors share one path: the factory only creates the engine, and
// makeEngine loads it.
SlidingWindowAsrSession::SlidingWindowAsrSession()
    : SlidingWindowAsrSession([](StreamingModelVariant variant) { return variant.createManager(std::nullopt); }) {}

SlidingWindowAsrSession::SlidingWindowAsrSession(EngineFactory makeEngine) : makeEngine_(std::move(makeEngine)) {
    logger_.info("Created new SlidingWindowAsrSession");
}

SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

void SlidingWindowAsrSession::loadModels() {
    // The monostate key allows a single models load to be under way at any time.
    sessionMakeOnce(
        mutex_, modelsLoading_, std::monostate{},
        [&]() -> std::optional<std::shared_ptr<const AsrModels>> {
            if (!loadedModels_) return std::nullopt;
            logger_.info("Models already loaded, skipping initialization");
            return loadedModels_;
        },
        [&] {
            logger_.info("Loading ASR models for session...");
            const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
            auto models = std::make_shared<const AsrModels>(
                AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
            logger_.info("ASR models loaded successfully");
            // Spelled out so the lambda returns exactly the type held by the map's future.
            return std::shared_ptr<const AsrModels>(std::move(models));
        },
        [&](const std::shared_ptr<const AsrModels>& models) { loadedModels_ = models; },
        [&] { logger_.info("Waiting for the ASR models another call is loading"); });
}

std::shared_ptr<const AsrModels> SlidingWindowAsrSession::loadedModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    const std::string name = sessionSourceName(source);
    // Keyed by source: overlapping calls for the same source share one makeStream, while different
    // sources proceed in parallel.
    return sessionMakeOnce(
        mutex_, streamsStarting_, source,
        [&]() -> std::optional<std::shared_ptr<SlidingWindowAsrManager>> {
            const auto found = streams_.find(source);
            if (found == streams_.end()) return std::nullopt;
            logger_.warning("Stream already exists for source: " + name + ". Returning existing stream.");
            return found->second;
        },
        [&] { return makeStream(source, config); },
        [&](const std::shared_ptr<SlidingWindowAsrManager>& stream) { streams_[source] = stream; },
        [&] { logger_.info("Waiting for the stream another call is creating for source: " + name); });
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::makeStream(AudioSource source,
                                                                             const SlidingWindowAsrConfig& config) {
    // Runs outside the session lock; loadedModels() locks only briefly.
    std::shared_ptr<const AsrModels> models = loadedModels();
    if (!models) {
        // May join a load already under way; a failed load propagates out of makeStream, so
        // createStream stores nothing.
        loadModels();
        models = loadedModels();
    }
    // Models can still be null here if cleanup() ran between the load and this read.
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + sessionSourceName(source));
    auto stream = SlidingWindowAsrManager::create(config);
    // The models are loaded into the recognizer before it starts streaming, and it is stored only
    // after both steps return.
    stream->loadModels(*models);
    stream->startStreaming(source);
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    {
        std::lock_guard lock(mutex_);
        // erase returns 0 for an unknown source, and then nothing is logged.
        if (streams_.erase(source) == 0) return;
    }
    logger_.info("Removed stream for source: " + sessionSourceName(source));
}

SlidingWindowAsrSession::Streams SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can iterate over it without holding the lock.
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    const std::string name = sessionSourceName(source);
    return sessionMakeOnce(
        mutex_, enginesLoading_, source,
        [&]() -> std::optional<std::shared_ptr<StreamingAsrManager>> {
            const auto found = engines_.find(source);
            if (found == engines_.end()) return std::nullopt;
            logger_.warning("Engine already exists for source: " + name + ". Returning existing engine.");
            return found->second;
        },
        [&] { return makeEngine(variant, source); },
        [&](const std::shared_ptr<StreamingAsrManager>& engine) { engines_[source] = engine; },
        [&] { logger_.info("Waiting for the engine another call is creating for source: " + name); });
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::makeEngine(StreamingModelVariant variant,
                                                                         AudioSource source) {
    logger_.info("Creating " + variant.displayName() + " engine for source: " + sessionSourceName(source));
    // The factory returns an unloaded engine; loading happens here, outside the lock.
    std::shared_ptr<StreamingAsrManager> engine = makeEngine_(variant);
    engine->loadModels();
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    {
        std::lock_guard lock(mutex_);
        if (engines_.erase(source) == 0) return;
    }
    logger_.info("Removed engine for source: " + sessionSourceName(source));
}

void SlidingWindowAsrSession::cleanup() {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    Streams streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        // Copies are taken so that cancel and reset run without holding the lock.
        streams = streams_;
        engines = engines_;
    }
    for (const auto& [source, stream] : streams) {
        stream->cancel();
        logger_.info("Cancelled stream for source: " + sessionSourceName(source));
    }
    for (const auto& [source, engine] : engines) {
        // Reset failures are swallowed so that the remaining engines are still reset and the maps
        // are still cleared.
        try {
            engine->reset();
            logger_.info("Reset engine for source: " + sessionSourceName(source));
        } catch (const std::exception&) {
            // A failed reset still lets the engine go.
        }
    }
    {
        // Clears whatever the maps hold now, including entries added after the copies above; a
        // make still under way stores its result after this point.
        std::lock_guard lock(mutex_);
        streams_.clear();
        engines_.clear();
        // Dropping the models makes the next createStream or loadModels load them again.
        loadedModels_.reset();
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace tessaro
