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

using ScratchDir = sorvanel::test_support::ScratchFolder;

}  // namespace sorvanel::models::testing
