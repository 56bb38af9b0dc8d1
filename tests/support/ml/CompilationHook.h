#pragma once

#include <utility>

#include "platform/ml/Model.h"

namespace tessaro::testing {

// Model::compileModel's hook for the lifetime of this object; declare what the hook uses (its
// Gate) first, so that it outlives the hook.
class ScopedCompilationHook {
public:
    explicit ScopedCompilationHook(platform::ml::Model::CompilationHook hook) {
        platform::ml::Model::setCompilationHookForTesting(std::move(hook));
    }
    ~ScopedCompilationHook() { platform::ml::Model::setCompilationHookForTesting({}); }
    ScopedCompilationHook(const ScopedCompilationHook&) = delete;
    ScopedCompilationHook& operator=(const ScopedCompilationHook&) = delete;
};

}  // namespace tessaro::testing
