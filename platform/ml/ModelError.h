#pragma once

#include <exception>
#include <string>

namespace platform::ml {

// Failures of the model runtime: bad arrays, bundles that cannot load, predictions that cannot
// run. what() names the bundle, feature or value concerned.
class ModelError : public std::exception {
public:
    enum class Kind {
        invalidArray,          // a shape, strides, index or element type the array cannot take
        allocationFailed,      // memory for an array could not be had
        invalidBundle,         // a bundle folder, its marker file or its manifest is missing or broken
        unknownBackend,        // the manifest names a backend nobody registered
        loadFailed,            // the backend refused the bundle
        invalidInput,          // an input is missing or does not match the model's description
        invalidOutputBacking,  // an output backing the model cannot write into
        predictionFailed,      // the backend failed, or the model has no state to offer
        compilationFailed,     // a package could not be compiled into a bundle
    };

    ModelError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
    std::string message_;
};

}  // namespace platform::ml
