#pragma once

// The console's usage text and version line.

#include <string>

namespace sorvanel::desktop::cli {

// The 102-line usage text, each line ending in a line break. The update
// line names the host the update check asks.
const std::string& usage_text();

// "sorvanel-desktop 1.1.0-beta.5": the package name and the version.
std::string version_line();

}  // namespace sorvanel::desktop::cli
