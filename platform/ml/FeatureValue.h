#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/ml/MultiArray.h"

namespace platform::ml {

// The kinds of feature a model takes or gives.
enum class FeatureType { int64, double_, string, multiArray };

// "int64", "double", "string", "multiArray": the names bundle manifests use.
const char* featureTypeName(FeatureType type);
std::optional<FeatureType> featureTypeFromName(const std::string& name);

// One value of a feature: a multi-array (a shared handle, never copied), an integer, a double or
// a text. Immutable.
class FeatureValue {
public:
    FeatureValue(MultiArray array) : value_(std::move(array)) {}  // NOLINT: implicit by design
    static FeatureValue fromInt64(int64_t value) { return FeatureValue(Storage(std::in_place_index<0>, value)); }
    static FeatureValue fromDouble(double value) { return FeatureValue(Storage(std::in_place_index<1>, value)); }
    static FeatureValue fromString(std::string value) {
        return FeatureValue(Storage(std::in_place_index<2>, std::move(value)));
    }

    FeatureType type() const { return static_cast<FeatureType>(value_.index()); }

    // The value when it is of that kind, else nothing.
    std::optional<MultiArray> multiArrayValue() const;
    std::optional<int64_t> int64Value() const;
    std::optional<double> doubleValue() const;
    std::optional<std::string> stringValue() const;
    // The array itself when the value is one, else null: no copy of the handle. Valid while the
    // value lives and is not assigned.
    const MultiArray* multiArrayPointer() const { return std::get_if<MultiArray>(&value_); }

private:
    // Index order matches FeatureType.
    using Storage = std::variant<int64_t, double, std::string, MultiArray>;
    explicit FeatureValue(Storage value) : value_(std::move(value)) {}

    Storage value_;
};

}  // namespace platform::ml
