#pragma once

namespace platform::desktop {

// The session's permission to watch the keyboard (input monitoring).
class Permissions {
public:
    virtual ~Permissions() = default;
    virtual bool preflightListenEventAccess() = 0;
    // Asks the user for the permission; never waits for the answer.
    virtual void requestListenEventAccess() = 0;
};

}  // namespace platform::desktop
