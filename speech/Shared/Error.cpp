/*
 * Turns exceptions into text: a null pointer gives an empty string, and a non-standard exception
 * gives a fixed message.
 */
#include "speech/Shared/Error.h"

namespace tessaro {

std::string describeError(const std::exception& error) { return error.what(); }

std::string describeError(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace tessaro
