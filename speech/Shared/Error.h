#pragma once

#include <exception>
#include <string>

namespace tessaro {

// Base of every error the package throws; what() is the error's description.
class Error : public std::exception {
public:
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

protected:
    explicit Error(std::string description) : description_(std::move(description)) {}

private:
    std::string description_;
};

// The description of any caught exception, for errors that wrap an underlying one.
std::string describeError(const std::exception& error);
std::string describeError(const std::exception_ptr& error);

}  // namespace tessaro
