#include "app/Overlay/OverlayStateSize.h"

#include <algorithm>

#include "app/Overlay/LearnedWord.h"
#include "platform/text/Graphemes.h"

namespace morvane {

platform::drawing::Size overlayStateSize(const OverlayState& state) {
    switch (state.kind()) {
        case OverlayState::Kind::inserted:
        case OverlayState::Kind::idle:
        case OverlayState::Kind::listening:
        case OverlayState::Kind::finalizing: return {128, 128};
        case OverlayState::Kind::savedForRecovery:
        case OverlayState::Kind::error: return {220, 32};
        case OverlayState::Kind::learned: {
            // From 21 characters on the width is the largest; the rest of a long word is not counted.
            const auto characters = platform::text::graphemeCount(LearnedWord::leadingCharacters(state.word(), 21));
            const double width = 188 + 8.5 * static_cast<double>(characters);
            return {std::clamp(width, 240.0, 360.0), 36};
        }
        case OverlayState::Kind::hidden: break;
    }
    return {1, 1};
}

}  // namespace morvane
