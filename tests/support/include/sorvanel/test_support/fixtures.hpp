#pragma once

// The shared test fixtures (files made outside this project) lie in
// shared/fixtures beside the source tree; the build passes that folder in.

#include <filesystem>
#include <string_view>

namespace sorvanel::test_support {

inline std::filesystem::path fixtures_dir() { return SORVANEL_FIXTURES_DIR; }
inline std::filesystem::path fixture(std::string_view name) { return fixtures_dir() / name; }

}  // namespace sorvanel::test_support
