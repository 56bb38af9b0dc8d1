/*
 * Keeps the overlay anchor in step with the configuration file. reloadIfChanged compares the
 * file's modification time with the one stored in lastModificationTime, and it reads the file only
 * when forced or when that time differs. It reads at most maximumFileBytes and requires valid
 * UTF-8. It then gives the text to parseOverlayAnchor, and the resulting name goes to
 * overlayAnchorNamed, with bottomRight used when that name gives no anchor.
 */
#include "app/Overlay/SidecarConfig.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "app/AppPaths.h"
#include "platform/foundation/FileContents.h"
#include "platform/foundation/PlatformError.h"
#include "platform/text/CharacterProperties.h"
#include "platform/text/Utf8.h"

namespace morvane {
namespace {

constexpr std::string_view anchorKey = "overlay_anchor";
constexpr std::string_view defaultAnchorValue = "bottom_right";

std::string_view trimmedBlanks(std::string_view text) {
    return platform::text::trimmed(text, platform::text::ScalarSet::whitespaces);
}

std::string_view trimmedQuotes(std::string_view text) {
    const auto first = text.find_first_not_of("\"'");
    // Empty text, or text made only of quote marks, gives an empty value.
    if (first == std::string_view::npos) return {};
    // Only quotes at the two ends are removed; for example, "'top_left'" becomes top_left, and
    // quotes inside the value stay.
    return text.substr(first, text.find_last_not_of("\"'") - first + 1);
}

}  // namespace

SidecarConfig::SidecarConfig() : defaultPath(AppPaths::configurationFile()) {}

bool SidecarConfig::reloadIfChanged(bool force) {
    std::error_code error;
    // An error while checking is treated as a missing file, because the error_code overload
    // reports false.
    if (!std::filesystem::exists(defaultPath, error)) {
        if (!force) return false;
        overlayAnchor = OverlayAnchor::bottomRight;
        return true;
    }
    struct stat attributes {};
    // A file that disappears between the two checks is reported as unchanged.
    if (::stat(defaultPath.c_str(), &attributes) != 0) return false;
    // The stored time starts at 0, so the first unforced call reads any file whose time is not 0.
    const double modified = double(attributes.st_mtim.tv_sec) + double(attributes.st_mtim.tv_nsec) * 1e-9;
    if (!force && modified == lastModificationTime) return false;
    // Recorded before the read, so a file that cannot be read is not tried again until it changes.
    lastModificationTime = modified;
    std::string text;
    try {
        text = platform::foundation::readFileContents(defaultPath, maximumFileBytes);
    } catch (const platform::foundation::PlatformException&) {
        return false;
    }
    if (!platform::text::isValidUtf8(text)) return false;
    overlayAnchor = overlayAnchorNamed(parseOverlayAnchor(text)).value_or(OverlayAnchor::bottomRight);
    return true;
}

std::string SidecarConfig::parseOverlayAnchor(std::string_view text) {
    for (const auto line : platform::text::splitLines(text)) {
        const auto trimmed = trimmedBlanks(line);
        // A line matches when it starts with the key, after surrounding blanks are trimmed.
        if (!trimmed.starts_with(anchorKey)) continue;
        // The last non-empty piece between "=" signs; a line without one is its own value.
        std::string_view value;
        size_t start = 0;
        // Stepping to size + 1 lets the piece after the last "=" count. For example,
        // "overlay_anchor=top==" gives the pieces "overlay_anchor" and "top", then two empty
        // pieces that are skipped, so the value is "top".
        while (start <= trimmed.size()) {
            const size_t end = std::min(trimmed.find('=', start), trimmed.size());
            if (end > start) value = trimmed.substr(start, end - start);
            start = end + 1;
        }
        return std::string(trimmedQuotes(trimmedBlanks(value)));
    }
    return std::string(defaultAnchorValue);
}

}  // namespace morvane
