#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/Overlay/OverlayAnchor.h"

namespace morvane {

// The overlay's configuration file: one line-based key, overlay_anchor, in a file the
// application only reads. Main thread only.
class SidecarConfig {
public:
    // Larger files are not read.
    static constexpr size_t maximumFileBytes = 1u << 20;

    // The initial values; no file access. The path is AppPaths::configurationFile() at creation.
    SidecarConfig();

    // Reads the file when forced or when its modification time changed; true when the anchor
    // was (re)set, so the overlay is placed again. A missing file sets the default only when
    // forced; an unreadable or non-UTF-8 file changes nothing.
    bool reloadIfChanged(bool force);

    OverlayAnchor overlayAnchor = OverlayAnchor::bottomRight;
    double lastModificationTime = 0;  // seconds since 1970 of the file when last read
    const std::filesystem::path defaultPath;

    // The value text of the first line that begins with overlay_anchor, else "bottom_right".
    static std::string parseOverlayAnchor(std::string_view text);
};

}  // namespace morvane
