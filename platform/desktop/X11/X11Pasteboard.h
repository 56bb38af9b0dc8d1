#pragma once

#include <memory>
#include <string>

#include "platform/desktop/Pasteboard.h"
#include "platform/system/RunLoop.h"

namespace platform::desktop::x11 {

// The CLIPBOARD selection. Owning it, we answer other clients' requests from the run loop
// (UTF8_STRING, text/plain;charset=utf-8, TEXT, STRING when the text is Latin-1, TARGETS and
// TIMESTAMP); another owner's text is asked for as UTF8_STRING, else STRING, and waited for at
// most half a second, in increments when the owner sends it so.
class X11Pasteboard final : public Pasteboard {
public:
    // Texts longer than this are neither read nor served.
    static constexpr size_t maximumTextBytes = 64u << 20;

    X11Pasteboard(std::string displayName, std::shared_ptr<system::RunLoop> loop);
    ~X11Pasteboard() override;

    std::optional<std::string> string() override;
    void clearContents() override;
    bool setString(std::string_view text) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::desktop::x11
