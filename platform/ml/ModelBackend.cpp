/*
 * Keeps the process's map from backend names to backends. Each of the three operations holds the
 * one mutex, so any thread may register, remove or look up a backend.
 */
#include "platform/ml/ModelBackend.h"

#include <stdexcept>

namespace platform::ml {

ModelBackendRegistry& ModelBackendRegistry::shared() {
    static ModelBackendRegistry registry;
    return registry;
}

void ModelBackendRegistry::registerBackend(const std::string& name, std::shared_ptr<const ModelBackend> backend) {
    if (name.empty() || !backend) throw std::invalid_argument("A model backend needs a name and an implementation");
    std::lock_guard lock(mutex_);
    backends_[name] = std::move(backend);
}

void ModelBackendRegistry::unregisterBackend(const std::string& name) {
    std::lock_guard lock(mutex_);
    backends_.erase(name);
}

std::shared_ptr<const ModelBackend> ModelBackendRegistry::backend(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = backends_.find(name);
    // An unknown name yields null, not an exception. The returned pointer keeps the backend alive
    // even if it is unregistered later.
    return it == backends_.end() ? nullptr : it->second;
}

}  // namespace platform::ml
