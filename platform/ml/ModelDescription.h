#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/FeatureValue.h"
#include "platform/ml/MultiArrayDataType.h"

namespace platform::ml {

// One dimension's allowed sizes; no upper bound means any size from the lower bound up.
struct SizeRange {
    int64_t lowerBound = 0;
    std::optional<int64_t> upperBound;
    bool operator==(const SizeRange&) const = default;
};

// Which shapes a multi-array feature may take besides its declared shape.
struct ShapeConstraint {
    enum class Kind { unspecified, enumerated, range };
    Kind kind = Kind::unspecified;
    std::vector<std::vector<int64_t>> enumeratedShapes;  // kind enumerated
    std::vector<SizeRange> sizeRangeForDimension;        // kind range
    bool operator==(const ShapeConstraint&) const = default;
};

struct MultiArrayConstraint {
    std::vector<int64_t> shape;  // the declared shape; empty when none is declared
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    ShapeConstraint shapeConstraint;

    // Enumerated: one of the shapes. Range: same rank, each size in its range. Unspecified: the
    // declared shape, or any shape when none is declared.
    bool allowsShape(const std::vector<int64_t>& candidate) const;
    bool operator==(const MultiArrayConstraint&) const = default;
};

struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::multiArray;
    bool isOptional = false;
    std::optional<MultiArrayConstraint> multiArrayConstraint;  // multi-array features only

    static FeatureDescription multiArray(std::string name, MultiArrayDataType dataType, std::vector<int64_t> shape,
                                         ShapeConstraint constraint = {});
    static FeatureDescription scalar(std::string name, FeatureType type);
    bool operator==(const FeatureDescription&) const = default;
};

struct ModelMetadata {
    std::string author;
    std::string versionString;
    std::string description;
    std::string license;
    // The creator-defined texts; absent when the bundle defines none.
    std::optional<std::map<std::string, std::string>> creatorDefined;
    bool operator==(const ModelMetadata&) const = default;
};

// Inputs, outputs and states in declared order, and the metadata.
struct ModelDescription {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
    std::vector<FeatureDescription> states;
    ModelMetadata metadata;

    const FeatureDescription* input(const std::string& name) const;
    const FeatureDescription* output(const std::string& name) const;
    std::vector<std::string> inputNames() const;
    std::vector<std::string> outputNames() const;
    bool operator==(const ModelDescription&) const = default;
};

}  // namespace platform::ml
