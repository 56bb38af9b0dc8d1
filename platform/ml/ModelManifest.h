#pragma once

#include <filesystem>
#include <string>

#include "platform/foundation/Json.h"
#include "platform/ml/ModelDescription.h"

// The manifest of a model bundle or package, "model.json":
//   {"backend": "<name>", "description": {...}, "parameters": {...}}
// The description lists "inputs", "outputs" and "states" (each feature {"name", "type",
// "optional", and for multi-arrays "dataType", "shape", "shapeConstraint"}) and "metadata"
// ({"author", "version", "description", "license", "creatorDefined": {text: text}}).
// A shape constraint is {"kind": "enumerated", "shapes": [[...], ...]} or
// {"kind": "range", "ranges": [[lower, upper or null], ...]}.
namespace platform::ml {

inline constexpr const char* kModelManifestFileName = "model.json";
// The file every compiled bundle folder holds.
inline constexpr const char* kCompiledModelMarkerFileName = "coremldata.bin";

struct ModelManifest {
    std::string backend;
    ModelDescription description;
    foundation::Json parameters = foundation::Json::object();
};

// Reads and checks the manifest of a bundle or package folder. Throws ModelError (invalidBundle)
// naming the folder and the problem: no manifest, too large, malformed, or a field out of bounds.
ModelManifest readModelManifest(const std::filesystem::path& folder);

foundation::Json encodeModelManifest(const ModelManifest& manifest);
// Throws ModelError (invalidBundle) naming the source and the field.
ModelManifest decodeModelManifest(const foundation::Json& json, const std::string& source);

}  // namespace platform::ml
