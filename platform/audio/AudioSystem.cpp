/*
 * Implements the session's audio services on the PulseAudio client library, reached through
 * pulseLibrary(). PulseConnection owns one context with a threaded event loop; every call into it
 * is made holding that loop's lock, and each wait on loop signals is bounded by a two-second
 * timer. PulseCaptureEngine keeps one long-lived connection and opens a record stream at the tap's
 * format. On the event thread, it gathers interleaved float samples into pending_ and hands full
 * deinterleaved buffers to the tap. PulseInputDevices opens a fresh connection per query and turns
 * any failure into nullopt, while audioSystem() and setAudioSystem() share one process-wide
 * instance guarded by a mutex and made on first use.
 */
#include "platform/audio/AudioSystem.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/audio/PulseLibrary.h"
#include "platform/foundation/PlatformError.h"

namespace platform::audio {

namespace {

using foundation::PlatformError;
using foundation::PlatformException;

// No step of talking to the server may block longer than this, so a missing server never hangs us.
constexpr pa_usec_t serverTimeoutUsec = 2 * PA_USEC_PER_SEC;
// Frames per tap buffer when installTap is given 0, and the buffer size start() uses to size
// fragments when no tap buffer exists.
constexpr uint32_t defaultTapFrames = 1024;

// Every capture error becomes a posix-domain PlatformError with code 0, its text prefixed with
// "capture: ".
PlatformException captureFailure(const std::string& cause) {
    return PlatformException(PlatformError::make(PlatformError::posixDomain, 0, "capture: " + cause));
}

// The server's text for the context's last failure.
std::string lastError(const pa_context* context) {
    const PulseLibrary& pulse = pulseLibrary();
    return pulse.strerror(pulse.contextErrno(context));
}

// Wakes the waiter of the event loop whenever the object's state changes.
template <typename Object>
void signalLoop(Object*, void* loop) {
    // Serves as the state callback of a context, operation or stream, with the loop passed as
    // userdata; the 0 means the signaller does not wait for the waiter to accept.
    pulseLibrary().threadedMainloopSignal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// One connection to the server with its own event thread; every member but the constructor and
// destructor expects the caller to hold the loop's lock (see Locked).
class PulseConnection {
public:
    // Builds the loop, then the context on the loop's API, and installs the state callback before
    // the event thread starts so that no state change is missed. Each failure frees what was
    // already made before throwing, because a destructor does not run for a constructor that
    // throws.
    PulseConnection() {
        loop_ = pulseLibrary().threadedMainloopNew();
        if (loop_ == nullptr) throw captureFailure("could not make the audio event loop");
        context_ = pulseLibrary().contextNew(pulseLibrary().threadedMainloopGetApi(loop_), "MorvaneMac");
        if (context_ == nullptr) {
            pulseLibrary().threadedMainloopFree(loop_);
            throw captureFailure("could not make an audio server context");
        }
        pulseLibrary().contextSetStateCallback(context_, &signalLoop<pa_context>, loop_);
        if (pulseLibrary().threadedMainloopStart(loop_) < 0) {
            pulseLibrary().contextUnref(context_);
            pulseLibrary().threadedMainloopFree(loop_);
            throw captureFailure("could not start the audio event thread");
        }
    }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    // Stops the event thread first, so no callback runs while the context's callback is cleared
    // and the context is disconnected and released; the loop is freed last because the context was
    // made on its API.
    ~PulseConnection() {
        pulseLibrary().threadedMainloopStop(loop_);
        pulseLibrary().contextSetStateCallback(context_, nullptr, nullptr);
        pulseLibrary().contextDisconnect(context_);
        pulseLibrary().contextUnref(context_);
        pulseLibrary().threadedMainloopFree(loop_);
    }

    // Holds the loop's lock for a scope; the event thread runs callbacks only while it holds it.
    class Locked {
    public:
        explicit Locked(PulseConnection& connection) : loop_(connection.loop_) {
            pulseLibrary().threadedMainloopLock(loop_);
        }
        ~Locked() { pulseLibrary().threadedMainloopUnlock(loop_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const noexcept { return context_; }
    pa_threaded_mainloop* loop() const noexcept { return loop_; }
    bool inEventThread() const { return pulseLibrary().threadedMainloopInThread(loop_) != 0; }

    // Nullopt once connected, else why not. A failed connection stays failed.
    std::optional<std::string> connect() {
        // Only an unconnected context is told to connect. A context that already tried keeps its
        // state, so one still connecting is just awaited and a failed one stays failed.
        // NOAUTOSPAWN means no server is started when none is running.
        if (pulseLibrary().contextGetState(context_) == PA_CONTEXT_UNCONNECTED &&
            pulseLibrary().contextConnect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return failure();
        }
        // Settles on READY or on any state PA_CONTEXT_IS_GOOD rejects; settled is false only on
        // timeout or when no timer could be made, hence the "in time" message, while a settled,
        // non-ready context reports the server's error.
        const bool settled = waitFor([this] {
            const auto state = pulseLibrary().contextGetState(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        if (pulseLibrary().contextGetState(context_) == PA_CONTEXT_READY) return std::nullopt;
        if (!settled) return "the audio server did not answer in time";
        return failure();
    }

    std::string failure() const {
        return "could not reach the audio server: " + lastError(context_);
    }

    // Waits on the event thread's signals until the condition holds or the time is up.
    template <typename Condition>
    bool waitFor(Condition condition) {
        // No timer is armed when the condition already holds.
        if (condition()) return true;
        struct Expiry {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } expiry{loop_};
        // A one-shot timer on the real-time clock sets expired and wakes the loop after
        // serverTimeoutUsec. expiry lives on this stack frame, and the timer is freed before the
        // frame ends, so the callback never outlives it.
        pa_time_event* timer = pulseLibrary().contextRttimeNew(
            context_, pulseLibrary().rtclockNow() + serverTimeoutUsec,
            +[](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* e = static_cast<Expiry*>(data);
                e->expired = true;
                pulseLibrary().threadedMainloopSignal(e->loop, 0);
            },
            &expiry);
        // Without a timer no bounded wait is possible, so the method gives up at once with false.
        if (timer == nullptr) return false;
        while (!condition() && !expiry.expired) pulseLibrary().threadedMainloopWait(loop_);
        // Freed whether the wait ended by the condition or by expiry; the lock is held here, so
        // the timer callback is not running at the same time.
        pulseLibrary().threadedMainloopGetApi(loop_)->time_free(timer);
        // Returns the condition, not !expired, so a condition that turned true just as the timer
        // fired still counts.
        return condition();
    }

    // Runs one introspection operation to its end; false when it failed or took too long.
    bool finish(pa_operation* operation) {
        // A null operation means the request was not sent, and it counts as failed.
        if (operation == nullptr) return false;
        pulseLibrary().operationSetStateCallback(operation, &signalLoop<pa_operation>, loop_);
        waitFor([operation] { return pulseLibrary().operationGetState(operation) != PA_OPERATION_RUNNING; });
        // Still running after the timeout: cancelling keeps the query callback from being called
        // later with userdata that points into a caller's stack frame.
        if (pulseLibrary().operationGetState(operation) == PA_OPERATION_RUNNING) {
            pulseLibrary().operationCancel(operation);
        }
        // Cleared before the last reference is dropped, so the loop is no longer signalled for
        // this operation.
        pulseLibrary().operationSetStateCallback(operation, nullptr, nullptr);
        // Only DONE counts; CANCELLED, whether from the timeout above or from the server, gives
        // false.
        const bool done = pulseLibrary().operationGetState(operation) == PA_OPERATION_DONE;
        pulseLibrary().operationUnref(operation);
        return done;
    }

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// What the server tells of one input source.
struct SourceDetails {
    uint32_t channels = 0;
    uint32_t rate = 0;
    std::string description;
    bool builtIn = false;
};

// The internal form factor decides first; otherwise a pci, isa or platform bus counts as built in.
// A usb bus with no form factor gives false, as does a device with neither property.
bool isBuiltInSource(const pa_proplist* properties) {
    const char* formFactor = pulseLibrary().proplistGets(properties, PA_PROP_DEVICE_FORM_FACTOR);
    if (formFactor != nullptr && std::string_view(formFactor) == "internal") return true;
    const char* bus = pulseLibrary().proplistGets(properties, PA_PROP_DEVICE_BUS);
    if (bus == nullptr) return false;
    const std::string_view busName(bus);
    return busName == "pci" || busName == "isa" || busName == "platform";
}

// The named source, nullopt when it is unknown, a monitor of an output, or the server cannot tell.
std::optional<SourceDetails> sourceDetails(PulseConnection& connection, const std::string& name) {
    struct Query {
        std::optional<SourceDetails> details;
    } query;
    // The callback runs for the match and once more with eol set; only a real, non-monitor entry
    // fills details, so a monitor of an output ends as nullopt.
    const bool done = connection.finish(pulseLibrary().contextGetSourceInfoByName(
        connection.context(), name.c_str(),
        +[](pa_context*, const pa_source_info* info, int eol, void* data) {
            if (eol != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) return;
            SourceDetails details;
            details.channels = info->sample_spec.channels;
            details.rate = info->sample_spec.rate;
            // Falls back to the server's name when the source has no description.
            details.description = info->description != nullptr ? info->description : info->name;
            details.builtIn = isBuiltInSource(info->proplist);
            static_cast<Query*>(data)->details = std::move(details);
        },
        &query));
    // A query that failed or timed out gives nullopt even if the callback had already filled
    // details.
    return done ? query.details : std::nullopt;
}

std::optional<std::string> defaultSourceName(PulseConnection& connection) {
    std::optional<std::string> name;
    const bool done = connection.finish(pulseLibrary().contextGetServerInfo(
        connection.context(),
        +[](pa_context*, const pa_server_info* info, void* data) {
            // An empty default name counts as no default.
            if (info != nullptr && info->default_source_name != nullptr && *info->default_source_name != '\0') {
                *static_cast<std::optional<std::string>*>(data) = std::string(info->default_source_name);
            }
        },
        &name));
    return done ? name : std::nullopt;
}

// Records the default source: the event thread is the capture thread.
class PulseCaptureEngine final : public CaptureEngine {
public:
    // Releases the stream under the connection's lock before connection_ is destroyed along with
    // the other members.
    ~PulseCaptureEngine() override { stop(); }

    // Asks for the default source's name, then for that source's rate and channels, and forces
    // them into the standard float32 deinterleaved format. A rate of 0 or more than 64 channels
    // fails AudioFormat::standard and throws.
    AudioFormat inputFormat() override {
        PulseConnection& connection = connected();
        PulseConnection::Locked lock(connection);
        const auto name = defaultSourceName(connection);
        if (!name) throw captureFailure("the audio server names no default input");
        const auto details = sourceDetails(connection, *name);
        if (!details) throw captureFailure("the audio server cannot describe the input " + *name);
        const auto format = AudioFormat::standard(details->rate, details->channels);
        if (!format) throw captureFailure("the input " + *name + " has an unusable format");
        return *format;
    }

    void installTap(uint32_t bufferSizeFrames, const AudioFormat& format, TapBlock block) override {
        // deliver() copies float samples into per-channel planes, so only float32 deinterleaved
        // formats are accepted.
        if (format.commonFormat() != CommonFormat::float32 || format.isInterleaved()) {
            throw captureFailure("taps deliver 32-bit float samples, not interleaved");
        }
        // A request for 0 frames picks defaultTapFrames (1024); PCMBuffer::make may still refuse
        // the size.
        auto buffer = PCMBuffer::make(format, bufferSizeFrames == 0 ? defaultTapFrames : bufferSizeFrames);
        if (!buffer) throw captureFailure("no buffer of " + std::to_string(bufferSizeFrames) + " frames fits");
        // The lock is taken only when a connection exists; before connected() there is no event
        // thread, so no read() can race with this change.
        std::optional<PulseConnection::Locked> lock;
        if (connection_) lock.emplace(*connection_);
        // Checked under the lock after the buffer is made; a second install throws and leaves the
        // first tap in place.
        if (tap_) throw captureFailure("a tap is already installed");
        tap_ = std::move(block);
        tapBuffer_ = std::move(buffer);
        // Samples gathered for an earlier tap are dropped, so the new tap starts from fresh input.
        pending_.clear();
    }

    void removeTap() override {
        std::optional<PulseConnection::Locked> lock;
        if (connection_) lock.emplace(*connection_);
        // Holding the lock means read() and deliver() are not running, so once this returns the
        // block is not called again.
        tap_ = nullptr;
        pending_.clear();
    }

    void start() override {
        PulseConnection& connection = connected();
        // A tap's format decides the stream's format; without a tap, the input's native format is
        // used. This is read before the lock below is taken, because inputFormat() takes that lock
        // itself.
        const AudioFormat format = tapBuffer_ ? tapBuffer_->format() : inputFormat();
        PulseConnection::Locked lock(connection);
        // Starting a started engine does nothing.
        if (stream_ != nullptr) return;
        // Native-endian float32 at the format's rate, truncated to an integer (44100.0 gives
        // 44100); the channel count fits a byte because AudioFormat caps it at 64.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(format.sampleRate()),
                                  static_cast<uint8_t>(format.channelCount())};
        stream_ = pulseLibrary().streamNew(connection.context(), "capture", &spec, nullptr);
        if (stream_ == nullptr) throw captureFailure(connection.failure());
        pulseLibrary().streamSetStateCallback(stream_, &signalLoop<pa_stream>, connection.loop());
        // The read callback receives this engine as userdata; releaseStream() clears the callback
        // before the stream goes, so it never points at a destroyed engine.
        pulseLibrary().streamSetReadCallback(
            stream_,
            +[](pa_stream* stream, size_t, void* engine) { static_cast<PulseCaptureEngine*>(engine)->read(stream); },
            this);
        const uint32_t frames = tapBuffer_ ? tapBuffer_->frameCapacity() : defaultTapFrames;
        pa_buffer_attr attributes{};
        // The value -1 lets the server choose every size except fragsize, which asks for one tap
        // buffer per read: 1024 frames × 2 channels × 4 bytes = 8192 bytes. ADJUST_LATENCY has the
        // server tune its latency to that fragment size.
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = static_cast<uint32_t>(-1);
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(frames * format.channelCount() * sizeof(float));
        if (pulseLibrary().streamConnectRecord(stream_, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
            // The error text is captured before the stream is released.
            const std::string cause = "could not open the input: " + lastError(connection.context());
            releaseStream();
            throw captureFailure(cause);
        }
        // Waits for READY or for a failed or terminated state, bounded by serverTimeoutUsec.
        connection.waitFor([this] {
            const auto state = pulseLibrary().streamGetState(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        if (pulseLibrary().streamGetState(stream_) != PA_STREAM_READY) {
            // A stream still CREATING means the wait timed out; any other non-ready state is a
            // failure reported by the server.
            const std::string cause = pulseLibrary().streamGetState(stream_) == PA_STREAM_CREATING
                                          ? "the audio server did not open the input in time"
                                          : "the input stream failed: " + lastError(connection.context());
            releaseStream();
            throw captureFailure(cause);
        }
    }

    void stop() override {
        // Before the first connection there is no stream to stop.
        if (!connection_) return;
        PulseConnection::Locked lock(*connection_);
        releaseStream();
    }

private:
    // The connection made on first use; one that failed is made again on the next.
    PulseConnection& connected() {
        // A ready connection is reused; any other state, including one that dropped after
        // connecting, leads to a new connection.
        if (connection_) {
            PulseConnection::Locked lock(*connection_);
            if (pulseLibrary().contextGetState(connection_->context()) == PA_CONTEXT_READY) return *connection_;
        }
        // stop() releases the stream under the old connection's lock before that connection and
        // its event thread are destroyed.
        stop();
        connection_.reset();
        auto connection = std::make_unique<PulseConnection>();
        std::optional<std::string> failure;
        {
            // The lock's scope ends before a failure is thrown, so the failed connection is
            // destroyed without the lock held.
            PulseConnection::Locked lock(*connection);
            failure = connection->connect();
        }
        if (failure) throw captureFailure(*failure);
        // A connection is kept only after a successful connect.
        connection_ = std::move(connection);
        return *connection_;
    }

    // Callbacks are cleared first, so neither read() nor the loop signal fires for a stream being
    // torn down. The stream is disconnected only while in a good state, then its reference is
    // dropped, and pending_ is emptied because its samples came from this stream.
    void releaseStream() {
        if (stream_ == nullptr) return;
        pulseLibrary().streamSetReadCallback(stream_, nullptr, nullptr);
        pulseLibrary().streamSetStateCallback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pulseLibrary().streamGetState(stream_))) pulseLibrary().streamDisconnect(stream_);
        pulseLibrary().streamUnref(stream_);
        stream_ = nullptr;
        pending_.clear();
    }

    // On the event thread with the loop's lock held.
    void read(pa_stream* stream) {
        // Drains every fragment available now; each peek is matched by a drop, which advances the
        // read position.
        while (pulseLibrary().streamReadableSize(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            // A failed peek or an empty fragment ends the loop.
            if (pulseLibrary().streamPeek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole carries no samples: skip it.
            if (data != nullptr && tap_) {
                // Samples are kept only while a tap is installed; otherwise the fragment is
                // dropped unread. Only whole floats are counted: 8192 bytes give 2048 samples.
                const size_t samples = bytes / sizeof(float);
                const size_t old = pending_.size();
                pending_.resize(old + samples);
                std::memcpy(pending_.data() + old, data, samples * sizeof(float));
            }
            pulseLibrary().streamDrop(stream);
        }
        // Full buffers are handed on once all readable data has been gathered.
        deliver();
    }

    // Slices pending_ into whole tap buffers of frames × channels interleaved samples, moving
    // sample f*channels + c into plane c. With 2 channels and 1024 frames, each buffer consumes
    // 2048 samples, so 5000 pending samples yield two buffers and leave 904. The same tapBuffer_
    // is refilled for each buffer, and the consumed prefix is erased once at the end.
    void deliver() {
        if (!tap_ || !tapBuffer_) return;
        PCMBuffer& buffer = *tapBuffer_;
        const size_t channels = buffer.format().channelCount();
        const size_t frames = buffer.frameCapacity();
        size_t offset = 0;
        while (tap_ && pending_.size() - offset >= frames * channels) {
            for (size_t c = 0; c < channels; ++c) {
                float* plane = buffer.floatChannelData(static_cast<uint32_t>(c));
                for (size_t f = 0; f < frames; ++f) plane[f] = pending_[offset + f * channels + c];
            }
            buffer.setFrameLength(static_cast<uint32_t>(frames));
            offset += frames * channels;
            tap_(buffer);
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    // Made by connected() and kept while ready; stream_ belongs to it and is released first.
    std::unique_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    TapBlock tap_;
    std::optional<PCMBuffer> tapBuffer_;
    std::vector<float> pending_;  // interleaved samples short of one buffer
};

// Each query talks to the server afresh, so a server that comes or goes later is seen.
class PulseInputDevices final : public InputDevices {
public:
    // Lists each source the server reports, skipping monitors of outputs, in the server's order; a
    // failed or timed-out listing gives nullopt, never a partial list.
    std::optional<std::vector<std::string>> deviceIDs() override {
        using IDs = std::vector<std::string>;
        return withServer<IDs>([](PulseConnection& connection) -> std::optional<IDs> {
            IDs ids;
            const bool done = connection.finish(pulseLibrary().contextGetSourceInfoList(
                connection.context(),
                +[](pa_context*, const pa_source_info* info, int eol, void* data) {
                    if (eol != 0 || info == nullptr || info->monitor_of_sink != PA_INVALID_INDEX) return;
                    static_cast<IDs*>(data)->emplace_back(info->name);
                },
                &ids));
            if (!done) return std::nullopt;
            return ids;
        });
    }

    // Each of these three queries opens its own connection through describe(), so two calls may
    // see different server states.
    std::optional<uint32_t> inputChannelCount(const std::string& deviceID) override {
        const auto details = describe(deviceID);
        return details ? std::optional<uint32_t>(details->channels) : std::nullopt;
    }

    std::optional<bool> isBuiltInTransport(const std::string& deviceID) override {
        const auto details = describe(deviceID);
        return details ? std::optional<bool>(details->builtIn) : std::nullopt;
    }

    std::optional<std::string> deviceName(const std::string& deviceID) override {
        const auto details = describe(deviceID);
        return details ? std::optional<std::string>(details->description) : std::nullopt;
    }

    std::optional<std::string> defaultInputDevice() override {
        return withServer<std::string>([](PulseConnection& connection) { return defaultSourceName(connection); });
    }

    bool setDefaultInputDevice(const std::string& deviceID) override {
        // True needs both the operation to finish and the server to accept the name; an
        // unreachable server gives nullopt, which becomes false.
        const auto accepted = withServer<bool>([&deviceID](PulseConnection& connection) -> std::optional<bool> {
            bool success = false;
            const bool done = connection.finish(pulseLibrary().contextSetDefaultSource(
                connection.context(), deviceID.c_str(),
                +[](pa_context*, int succeeded, void* data) { *static_cast<bool*>(data) = succeeded != 0; }, &success));
            return done && success;
        });
        return accepted.value_or(false);
    }

private:
    std::optional<SourceDetails> describe(const std::string& deviceID) {
        return withServer<SourceDetails>(
            [&deviceID](PulseConnection& connection) { return sourceDetails(connection, deviceID); });
    }

    // Makes a connection for this call only and holds its lock throughout. A connect() that
    // returns a reason, or a PlatformException thrown while building the connection, gives
    // nullopt. The lock is declared after the connection, so it is released before the connection
    // is destroyed.
    template <typename Result, typename Query>
    static std::optional<Result> withServer(Query query) {
        try {
            PulseConnection connection;
            PulseConnection::Locked lock(connection);
            if (connection.connect()) return std::nullopt;
            return query(connection);
        } catch (const PlatformException&) {
            return std::nullopt;
        }
    }
};

// Linux has no microphone permission: access is always authorized.
class SessionAudioSystem final : public AudioSystem {
public:
    // Each call makes a new engine, which makes its own connection on first use.
    std::unique_ptr<CaptureEngine> makeCaptureEngine() override { return std::make_unique<PulseCaptureEngine>(); }
    AuthorizationStatus microphoneAuthorizationStatus() override { return AuthorizationStatus::authorized; }
    // The completion runs at once, on the caller's thread, with true.
    void requestMicrophoneAccess(std::function<void(bool)> completion) override { completion(true); }
    InputDevices& inputDevices() override { return devices_; }

private:
    PulseInputDevices devices_;
};

// Function-local statics are initialized once, even under concurrent first calls, as the language
// guarantees.
std::mutex& audioSystemMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<AudioSystem>& installedAudioSystem() {
    static std::shared_ptr<AudioSystem> installed;
    return installed;
}

}  // namespace

// Values outside the enumeration, reachable through a cast, print as unknown(n).
std::string authorizationStatusName(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::notDetermined: return "notDetermined";
        case AuthorizationStatus::restricted: return "restricted";
        case AuthorizationStatus::denied: return "denied";
        case AuthorizationStatus::authorized: return "authorized";
    }
    return "unknown(" + std::to_string(static_cast<int>(status)) + ")";
}

std::shared_ptr<AudioSystem> audioSystem() {
    std::lock_guard lock(audioSystemMutex());
    auto& installed = installedAudioSystem();
    // Made on first use under the mutex, so concurrent first calls share one instance; after
    // setAudioSystem(nullptr), the next call makes a fresh one.
    if (!installed) installed = std::make_shared<SessionAudioSystem>();
    return installed;
}

std::shared_ptr<AudioSystem> setAudioSystem(std::shared_ptr<AudioSystem> replacement) {
    std::lock_guard lock(audioSystemMutex());
    // The old instance is returned, not destroyed here; anyone still holding it from audioSystem()
    // keeps it alive.
    return std::exchange(installedAudioSystem(), std::move(replacement));
}

}  // namespace platform::audio
