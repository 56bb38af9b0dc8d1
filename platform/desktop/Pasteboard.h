#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

// The general pasteboard (the clipboard), plain text only. Called on the run loop the service
// was made for; another application's text is waited for only briefly.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // The plain-text string; nothing when the pasteboard holds none or it could not be read.
    virtual std::optional<std::string> string() = 0;
    // Empties the pasteboard, whoever filled it.
    virtual void clearContents() = 0;
    // Makes the text the pasteboard's plain-text string; false when that cannot be done now.
    virtual bool setString(std::string_view text) = 0;
};

}  // namespace platform::desktop
