/*
 * Maps each FeatureType to its manifest name and back through a single table, and reads
 * FeatureValue's variant through one shared helper.
 */
#include "platform/ml/FeatureValue.h"

#include <array>

namespace platform::ml {

namespace {

// The order must match both FeatureType and the Storage variant, because both lookups cast the
// index directly.
constexpr std::array<const char*, 4> kTypeNames = {"int64", "double", "string", "multiArray"};

template <typename T, typename Variant>
std::optional<T> alternative(const Variant& value) {
    // Gives a copy of the held alternative, or nothing when the variant holds another kind.
    if (const T* held = std::get_if<T>(&value)) return *held;
    return std::nullopt;
}

}  // namespace

// at throws std::out_of_range for a value outside the four.
const char* featureTypeName(FeatureType type) { return kTypeNames.at(static_cast<size_t>(type)); }

std::optional<FeatureType> featureTypeFromName(const std::string& name) {
    for (size_t i = 0; i < kTypeNames.size(); ++i) {
        // The match is exact and case-sensitive; "double" gives index 1, which is double_.
        if (name == kTypeNames[i]) return static_cast<FeatureType>(i);
    }
    return std::nullopt;
}

std::optional<MultiArray> FeatureValue::multiArrayValue() const { return alternative<MultiArray>(value_); }
std::optional<int64_t> FeatureValue::int64Value() const { return alternative<int64_t>(value_); }
std::optional<double> FeatureValue::doubleValue() const { return alternative<double>(value_); }
std::optional<std::string> FeatureValue::stringValue() const { return alternative<std::string>(value_); }

}  // namespace platform::ml
