#pragma once

#include <string_view>

// The start-up check of the permissions the application works with; it never waits for the user.
namespace morvane::PermissionPrompts {

// Logs whether input monitoring and accessibility are granted, asking for each that is not.
void requestSidecarPermissions();

// Writes "permissions: ", the message and a newline to standard error.
void log(std::string_view message);

}  // namespace morvane::PermissionPrompts
