/*
 * Reports a call that did not throw the expected error: the failure is recorded at the caller's
 * source location, and then ExpectedErrorMissing unwinds the test.
 */
#include "tests/support/ThrownError.h"

#include <cstdlib>
#include <memory>

#include <cxxabi.h>
#include <gtest/gtest.h>

namespace tessaro::testing {

const char* ExpectedErrorMissing::what() const noexcept {
    return "test ended: the call did not throw the expected error (see the failure above)";
}

namespace detail {

std::string typeName(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                           std::free);
    // Falls back to the mangled name when demangling fails; the demangled buffer is released with
    // free.
    return status == 0 && demangled ? demangled.get() : type.name();
}

void failWithoutExpectedError(const std::source_location& where, const std::type_info& expected,
                              const std::exception_ptr& thrown) {
    std::string happened = "nothing was thrown";
    if (thrown) {
        try {
            // Rethrowing lets the handlers below inspect the stored exception; std::exception
            // types report their dynamic type name and what().
            std::rethrow_exception(thrown);
        } catch (const std::exception& other) {
            happened = typeName(typeid(other)) + " was thrown: " + other.what();
        } catch (...) {
            happened = "an exception of an unknown type was thrown";
        }
    }
    // ADD_FAILURE_AT does not stop the test, so the throw below is what ends it.
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "expected " << typeName(expected) << " to be thrown, but " << happened;
    throw ExpectedErrorMissing();
}

}  // namespace detail
}  // namespace tessaro::testing
