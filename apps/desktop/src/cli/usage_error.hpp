#pragma once

// A mistake in the words the user typed, found before the run did anything
// (an unknown command, an empty `--data-dir`, a missing word caught before a
// model loads). Reported like any failure, but with status 2, so a script can
// tell a wrong call from a failed one.

#include "sorvanel/core/error.hpp"

#include <string>
#include <string_view>

namespace sorvanel::desktop::cli {

class UsageError : public core::CoreError {
public:
    explicit UsageError(std::string message)
        : core::CoreError(core::ErrorKind::InvalidInput, std::move(message)) {}
};

// An empty word names no folder; taken as given, it would be the current one.
inline constexpr std::string_view kEmptyDataDir = "--data-dir needs a path, not an empty word";

}  // namespace sorvanel::desktop::cli
