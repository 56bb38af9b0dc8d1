#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace tessaro::testing {

// Ends a test whose call did not throw the error it expected; the failure has been recorded by
// then, at the caller's line.
class ExpectedErrorMissing : public std::exception {
public:
    const char* what() const noexcept override;
};

namespace detail {

std::string typeName(const std::type_info& type);
// Records the failure at `where` and throws ExpectedErrorMissing. `thrown` is null when the call
// threw nothing.
[[noreturn]] void failWithoutExpectedError(const std::source_location& where, const std::type_info& expected,
                                           const std::exception_ptr& thrown);

}  // namespace detail

// Runs the call and returns the ErrorType it threw. When it threw nothing or something else, the
// test fails at the caller's line naming what happened, and the rest of the test body is skipped
// (like a fatal assertion, but also from within helper functions). Use on the test's own thread.
template <typename ErrorType, typename Call>
ErrorType errorThrownBy(Call&& call, std::source_location where = std::source_location::current()) {
    static_assert(!std::is_same_v<ErrorType, std::exception>,
                  "name the error type: a copied std::exception loses its description");
    try {
        std::forward<Call>(call)();
    } catch (const ErrorType& error) {
        return error;
    } catch (...) {
        detail::failWithoutExpectedError(where, typeid(ErrorType), std::current_exception());
    }
    detail::failWithoutExpectedError(where, typeid(ErrorType), nullptr);
}

}  // namespace tessaro::testing
