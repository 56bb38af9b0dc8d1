#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::testing {

// Another application on a test X server, and the user at its keyboard: a focused window that
// records the keys it receives, a clipboard owner, a clipboard reader, and keys pressed through
// XTest. Its own thread answers the window's events. Keys are named as X key symbols
// ("Control_L", "v"). Throws std::runtime_error when the server cannot be reached.
class XTestClient {
public:
    struct ReceivedKey {
        uint32_t keysym = 0;   // the key's first symbol when the window handled the press
        unsigned state = 0;    // X modifier state
        std::string text;      // the character the key symbol types, if any
    };

    explicit XTestClient(const std::string& displayName);
    ~XTestClient();
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    // Maps the window and gives it the input focus.
    void showFocusedWindow();
    std::vector<ReceivedKey> keyPresses() const;
    std::string typedText() const;

    unsigned keycodeOf(const std::string& keysymName) const;
    // Presses the keys in order, then releases them in reverse order.
    void tapKeys(const std::vector<std::string>& keysymNames);
    void pressKey(const std::string& keysymName);
    void releaseKey(const std::string& keysymName);
    void pressKeycode(unsigned keycode, bool isPress);
    // Makes the key code type these key symbols (first group, levels in order).
    void setKeysyms(unsigned keycode, const std::vector<std::string>& keysymNames);

    // Grabs the key with Control and Alt (Mod1) on the root window, as another hotkey program.
    void grabControlAlt(const std::string& keysymName);
    void ungrabControlAlt(const std::string& keysymName);

    // How the owned clipboard text is handed out.
    struct ClipboardServing {
        size_t incrementalChunkBytes = 0;  // when not 0, in INCR chunks of this size
        bool stallsIncrements = false;     // announces INCR, then sends nothing
        bool isLatin1Only = false;         // STRING (Latin-1) only, UTF8_STRING refused
    };
    // Owns CLIPBOARD with the text until another client takes it.
    void ownClipboard(const std::string& text, ClipboardServing serving);
    void ownClipboard(const std::string& text);
    bool ownsClipboard() const;
    // The CLIPBOARD text as UTF8_STRING over a connection of its own; nothing when none came
    // in time. Blocks: call it off the thread that runs the owner's loop.
    static std::optional<std::string> readClipboard(const std::string& displayName,
                                                    std::chrono::milliseconds deadline = std::chrono::seconds(2));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tessaro::testing
