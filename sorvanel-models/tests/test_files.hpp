#pragma once

// The fixtures folder and the shared scratch folder, under the names these
// tests use.

#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sorvanel::models::testing {

// A file of the shared fixtures folder, which lies beside the source tree.
inline std::string fixture_path(const std::string& name) {
    return sorvanel::test_support::fixture(name).string();
}

using ScratchDir = sorvanel::test_support::ScratchFolder;

}  // namespace sorvanel::models::testing
