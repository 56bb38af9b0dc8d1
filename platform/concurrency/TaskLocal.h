#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/concurrency/TaskContext.h"

namespace platform::concurrency {

// A value bound for the extent of a call and seen by everything that call runs on its thread and
// by the tasks it starts (task-group children and Task, not detached tasks). Nested bindings shadow
// outer ones. Declare one TaskLocal per kind of value, usually as a static; it must outlive every
// binding. get() and withValue() may be called from any thread and see that thread's task.
template <class T>
class TaskLocal {
public:
    explicit TaskLocal(T defaultValue = T{}) : defaultValue_(std::move(defaultValue)) {}
    TaskLocal(const TaskLocal&) = delete;
    TaskLocal& operator=(const TaskLocal&) = delete;

    // The innermost bound value, or the default when none is bound.
    T get() const {
        const void* bound = detail::findTaskLocal(this);
        return bound ? *static_cast<const T*>(bound) : defaultValue_;
    }

    // Runs fn with `value` bound; returns fn's result.
    template <class F>
    decltype(auto) withValue(T value, F&& fn) const {
        detail::TaskLocalScope scope(this, std::make_shared<const T>(std::move(value)));
        return std::invoke(std::forward<F>(fn));
    }

private:
    T defaultValue_;
};

}  // namespace platform::concurrency
