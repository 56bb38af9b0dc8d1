/*
 * Turns a bundle's JSON manifest into a ModelManifest and back. readModelManifest checks that the
 * file exists, reads it under a size cap and hands it to decodeModelManifest. That function uses a
 * Decoder to walk the backend name, the description's inputs, outputs, states and metadata, and
 * the parameters object. Each failed check throws ModelError invalidBundle, naming the source and
 * a location such as description.inputs "x".shape. encodeModelManifest writes the same layout the
 * decoder reads.
 */
#include "platform/ml/ModelManifest.h"

#include <set>
#include <system_error>

#include "platform/foundation/PlatformError.h"
#include "platform/ml/ModelError.h"

namespace platform::ml {

using foundation::Json;

namespace {

// Bounds on what a manifest may declare; real models stay far below them.
constexpr size_t kMaxManifestBytes = 4u << 20;
// Caps the entries of each inputs, outputs or states list; array() checks the count before any
// feature is decoded.
constexpr size_t kMaxFeatures = 4096;
// Caps both the dimensions of one shape and the ranges of one range constraint.
constexpr size_t kMaxRank = 32;
constexpr size_t kMaxEnumeratedShapes = 4096;
constexpr size_t kMaxNameLength = 1024;
constexpr int64_t kMaxDimension = int64_t{1} << 40;

// Decodes manifest pieces and tags each failure with the source and the caller's location text. It
// holds the source by reference, so it must not outlive that string.
class Decoder {
public:
    explicit Decoder(const std::string& source) : source_(source) {}

    // Because fail() is [[noreturn]], callers can end a branch with it: code after a failed check,
    // such as the dereference of *type, is never reached.
    [[noreturn]] void fail(const std::string& problem) const {
        throw ModelError(ModelError::Kind::invalidBundle, "Model manifest of " + source_ + " is invalid: " + problem);
    }

    // A missing key and an explicit null are treated alike and both give null. Only a container
    // that is not an object is an error.
    const Json* member(const Json& object, const char* key, const std::string& where) const {
        if (!object.is_object()) fail(where + " is not an object");
        auto it = object.find(key);
        return (it == object.end() || it->is_null()) ? nullptr : &*it;
    }

    // An absent optional text gives the empty string, so callers cannot tell an absent text from
    // "".
    std::string text(const Json& object, const char* key, const std::string& where, bool required) const {
        const Json* value = member(object, key, where);
        if (!value) {
            if (required) fail(where + " has no \"" + key + "\"");
            return {};
        }
        if (!value->is_string()) fail(where + "." + key + " is not a text");
        auto result = value->get<std::string>();
        // The manifest's byte cap is reused as the cap for each text; readModelManifest also reads
        // the file under that cap.
        if (result.size() > kMaxManifestBytes) fail(where + "." + key + " is too long");
        return result;
    }

    // An unsigned value above maximum is refused before the cast, because a value from 2^63 up
    // would turn negative as int64. Floating numbers such as 3.0 are refused as not integers.
    int64_t integer(const Json& value, const std::string& where, int64_t minimum, int64_t maximum) const {
        if (!value.is_number_integer()) fail(where + " is not an integer");
        const bool isUnsigned = value.is_number_unsigned();
        if (isUnsigned && value.get<uint64_t>() > static_cast<uint64_t>(maximum)) fail(where + " is out of range");
        const int64_t result = isUnsigned ? static_cast<int64_t>(value.get<uint64_t>()) : value.get<int64_t>();
        if (result < minimum || result > maximum) fail(where + " is out of range");
        return result;
    }

    const Json& array(const Json& value, const std::string& where, size_t maxCount) const {
        if (!value.is_array()) fail(where + " is not a list");
        if (value.size() > maxCount) fail(where + " has more than " + std::to_string(maxCount) + " entries");
        return value;
    }

    std::vector<int64_t> shape(const Json& value, const std::string& where) const {
        std::vector<int64_t> result;
        // Each size must be an integer from 0 to kMaxDimension, so zero sizes are allowed. A list
        // longer than kMaxRank fails before any entry is read.
        for (const auto& dimension : array(value, where, kMaxRank)) result.push_back(integer(dimension, where, 0, kMaxDimension));
        return result;
    }

    // The kind text is required. The kind unspecified gives a default constraint and ignores any
    // shapes or ranges member.
    ShapeConstraint shapeConstraint(const Json& value, const std::string& where) const {
        ShapeConstraint constraint;
        const std::string kind = text(value, "kind", where, true);
        if (kind == "enumerated") {
            constraint.kind = ShapeConstraint::Kind::enumerated;
            const Json* shapes = member(value, "shapes", where);
            if (!shapes) fail(where + " has no \"shapes\"");
            // Each enumerated shape is checked like a declared one. An empty shapes list is
            // accepted, and allowsShape then matches no shape.
            for (const auto& entry : array(*shapes, where + ".shapes", kMaxEnumeratedShapes)) {
                constraint.enumeratedShapes.push_back(shape(entry, where + ".shapes"));
            }
        } else if (kind == "range") {
            constraint.kind = ShapeConstraint::Kind::range;
            const Json* ranges = member(value, "ranges", where);
            if (!ranges) fail(where + " has no \"ranges\"");
            for (const auto& entry : array(*ranges, where + ".ranges", kMaxRank)) {
                const std::string at = where + ".ranges";
                if (!entry.is_array() || entry.size() != 2) fail(at + " entry is not a [lower, upper] pair");
                SizeRange range;
                range.lowerBound = integer(entry[0], at, 0, kMaxDimension);
                // The upper bound's minimum is the lower bound, so [5, 3] is refused while [5, 5]
                // fixes the size at 5. A null upper bound means there is no bound.
                if (!entry[1].is_null()) range.upperBound = integer(entry[1], at, range.lowerBound, kMaxDimension);
                constraint.sizeRangeForDimension.push_back(range);
            }
        } else if (kind != "unspecified") {
            // Any other kind is refused, including a differently cased one such as "Range".
            fail(where + ".kind \"" + kind + "\" is not enumerated, range or unspecified");
        }
        return constraint;
    }

    FeatureDescription feature(const Json& value, const std::string& where) const {
        FeatureDescription result;
        result.name = text(value, "name", where, true);
        if (result.name.empty() || result.name.size() > kMaxNameLength) fail(where + " has an empty or overlong name");
        const std::string at = where + " \"" + result.name + "\"";
        const std::string typeName = text(value, "type", at, true);
        const auto type = featureTypeFromName(typeName);
        if (!type) fail(at + " has the unknown type \"" + typeName + "\"");
        result.type = *type;
        // optional defaults to false when it is absent or null; any value that is not a boolean
        // fails.
        if (const Json* optional = member(value, "optional", at)) {
            if (!optional->is_boolean()) fail(at + ".optional is not true or false");
            result.isOptional = optional->get<bool>();
        }
        // Only multi-array features get a constraint. For a feature of any other type, the
        // dataType, shape and shapeConstraint members are ignored.
        if (result.type == FeatureType::multiArray) {
            MultiArrayConstraint constraint;
            const std::string dataTypeText = text(value, "dataType", at, true);
            const auto dataType = dataTypeFromName(dataTypeText);
            if (!dataType) fail(at + " has the unknown data type \"" + dataTypeText + "\"");
            constraint.dataType = *dataType;
            // An absent or null shape leaves the declared shape empty, which allowsShape treats as
            // any shape when no constraint is given.
            if (const Json* declared = member(value, "shape", at)) constraint.shape = shape(*declared, at + ".shape");
            if (const Json* flexible = member(value, "shapeConstraint", at)) {
                constraint.shapeConstraint = shapeConstraint(*flexible, at + ".shapeConstraint");
            }
            result.multiArrayConstraint = std::move(constraint);
        }
        return result;
    }

    std::vector<FeatureDescription> features(const Json& description, const char* key) const {
        std::vector<FeatureDescription> result;
        const Json* list = member(description, key, "description");
        if (!list) return result;
        // Duplicate names are checked within one list only, so an input and an output may share a
        // name.
        std::set<std::string> seen;
        const std::string where = std::string("description.") + key;
        for (const auto& entry : array(*list, where, kMaxFeatures)) {
            result.push_back(feature(entry, where));
            if (!seen.insert(result.back().name).second) fail(where + " names \"" + result.back().name + "\" twice");
        }
        return result;
    }

    ModelMetadata metadata(const Json& description) const {
        ModelMetadata result;
        const Json* value = member(description, "metadata", "description");
        if (!value) return result;
        const std::string where = "description.metadata";
        result.author = text(*value, "author", where, false);
        result.versionString = text(*value, "version", where, false);
        result.description = text(*value, "description", where, false);
        result.license = text(*value, "license", where, false);
        // A present but empty object still sets creatorDefined, which keeps it distinct from an
        // absent one.
        if (const Json* creator = member(*value, "creatorDefined", where)) {
            if (!creator->is_object()) fail(where + ".creatorDefined is not an object");
            std::map<std::string, std::string> entries;
            for (const auto& [key, entry] : creator->items()) {
                if (!entry.is_string()) fail(where + ".creatorDefined \"" + key + "\" is not a text");
                // Each creatorDefined value must be a text. Keys are kept as given, and the map
                // orders them.
                entries[key] = entry.get<std::string>();
            }
            result.creatorDefined = std::move(entries);
        }
        return result;
    }

private:
    const std::string& source_;
};

Json encodeShape(const std::vector<int64_t>& shape) {
    Json result = Json::array();
    for (int64_t dimension : shape) result.push_back(dimension);
    return result;
}

// Writes optional only when it is true, and dataType and shape only for features that have a
// constraint. shapeConstraint is written only for enumerated or range, so unspecified is left out,
// as the decoder expects.
Json encodeFeature(const FeatureDescription& feature) {
    Json result = {{"name", feature.name}, {"type", featureTypeName(feature.type)}};
    if (feature.isOptional) result["optional"] = true;
    if (feature.multiArrayConstraint) {
        const auto& constraint = *feature.multiArrayConstraint;
        result["dataType"] = dataTypeName(constraint.dataType);
        result["shape"] = encodeShape(constraint.shape);
        const auto& flexible = constraint.shapeConstraint;
        if (flexible.kind == ShapeConstraint::Kind::enumerated) {
            Json shapes = Json::array();
            for (const auto& shape : flexible.enumeratedShapes) shapes.push_back(encodeShape(shape));
            result["shapeConstraint"] = {{"kind", "enumerated"}, {"shapes", shapes}};
        } else if (flexible.kind == ShapeConstraint::Kind::range) {
            Json ranges = Json::array();
            for (const auto& range : flexible.sizeRangeForDimension) {
                // An open upper bound is written as null, which is the form the decoder reads as
                // no bound.
                ranges.push_back({range.lowerBound, range.upperBound ? Json(*range.upperBound) : Json(nullptr)});
            }
            result["shapeConstraint"] = {{"kind", "range"}, {"ranges", ranges}};
        }
    }
    return result;
}

Json encodeFeatures(const std::vector<FeatureDescription>& features) {
    Json result = Json::array();
    for (const auto& feature : features) result.push_back(encodeFeature(feature));
    return result;
}

}  // namespace

// Only backend is required, and it must not be empty. A missing or null description or parameters
// member leaves those parts empty.
ModelManifest decodeModelManifest(const Json& json, const std::string& source) {
    Decoder decoder(source);
    // The parameters are copied, and copying recurses once per level.
    if (foundation::nestsDeeperThan(json)) {
        decoder.fail("it nests deeper than " + std::to_string(foundation::maxJsonDepth) + " levels");
    }
    ModelManifest manifest;
    manifest.backend = decoder.text(json, "backend", "manifest", true);
    if (manifest.backend.empty()) decoder.fail("the backend name is empty");
    if (const Json* description = decoder.member(json, "description", "manifest")) {
        manifest.description.inputs = decoder.features(*description, "inputs");
        manifest.description.outputs = decoder.features(*description, "outputs");
        manifest.description.states = decoder.features(*description, "states");
        manifest.description.metadata = decoder.metadata(*description);
    }
    if (const Json* parameters = decoder.member(json, "parameters", "manifest")) {
        if (!parameters->is_object()) decoder.fail("parameters is not an object");
        // The parameters object is copied whole and checked only for being an object; the backend
        // receives it through the load request.
        manifest.parameters = *parameters;
    }
    return manifest;
}

// Always writes every key, including the four metadata texts and any empty lists. creatorDefined
// appears only when it is set.
Json encodeModelManifest(const ModelManifest& manifest) {
    const auto& description = manifest.description;
    Json metadata = {{"author", description.metadata.author},
                     {"version", description.metadata.versionString},
                     {"description", description.metadata.description},
                     {"license", description.metadata.license}};
    if (description.metadata.creatorDefined) metadata["creatorDefined"] = *description.metadata.creatorDefined;
    return {{"backend", manifest.backend},
            {"description",
             {{"inputs", encodeFeatures(description.inputs)},
              {"outputs", encodeFeatures(description.outputs)},
              {"states", encodeFeatures(description.states)},
              {"metadata", metadata}}},
            {"parameters", manifest.parameters}};
}

// Looks for the manifest file directly in the folder. A missing file, a folder of that name and a
// failed status check all give the same invalidBundle error.
ModelManifest readModelManifest(const std::filesystem::path& folder) {
    const auto path = folder / kModelManifestFileName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw ModelError(ModelError::Kind::invalidBundle,
                         "Model bundle " + folder.string() + " has no manifest " + kModelManifestFileName);
    }
    Json json;
    try {
        // Reading is capped at kMaxManifestBytes. Any exception from reading or parsing is
        // rethrown as invalidBundle, naming the path and the cap.
        json = foundation::readJsonFile(path, kMaxManifestBytes);
    } catch (const std::exception& failure) {
        throw ModelError(ModelError::Kind::invalidBundle, "Model manifest " + path.string() +
                                                              " cannot be read (at most " + std::to_string(kMaxManifestBytes) +
                                                              " bytes of JSON): " + failure.what());
    }
    return decodeModelManifest(json, path.string());
}

}  // namespace platform::ml
