#pragma once

#include <functional>
#include <string>

namespace platform::audio {
class PCMBuffer;
}

namespace tessaro {

// A live recognizer fed audio buffers and read as text, whatever streaming model runs behind it.
// Conformers run their decoding operations one at a time and are safe to call from any thread.
class StreamingAsrManager {
public:
    // Receives the running transcript; called from inside chunk processing on any thread, so it
    // must not wait for the recognizer (it may call getPartialTranscript()).
    using TranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    virtual std::string displayName() const = 0;
    // Fetches the model files into the default cache when missing, loads them and resets the state.
    virtual void loadModels() = 0;
    // Converts the buffer to 16 kHz mono float and buffers it; decodes nothing. One converter
    // serves the stream while the format stays; it holds back its filter's delay until finish()
    // flushes it, and reset() drops it.
    virtual void appendAudio(const platform::audio::PCMBuffer& buffer) = 0;
    // Decodes every whole chunk buffered, in order.
    virtual void processBufferedAudio() = 0;
    // Decodes everything buffered (the last part padded with zeros) and returns the text gathered
    // since the last reset or finish, which it then forgets.
    virtual std::string finish() = 0;
    // Forgets audio, tokens and recurrent state; keeps the loaded models.
    virtual void reset() = 0;
    // Resets, then releases the models.
    virtual void cleanup() = 0;
    virtual void setPartialTranscriptCallback(TranscriptCallback callback) = 0;
    virtual std::string getPartialTranscript() const = 0;
};

}  // namespace tessaro
