#pragma once

#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

// A scratch models folder per test, removed with everything in it afterwards,
// with small helpers for placing files in it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace sorvanel::models::test_support {

class ModelFolder : public sorvanel::test_support::ScratchFolder {
public:
    ModelFolder() : ScratchFolder("store") {}

    // A file of `size` bytes that holds no data on disk: only its length is set.
    std::filesystem::path sparse(std::string_view name, std::uint64_t size) const {
        const auto p = file(name);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            throw std::runtime_error("cannot make sparse file " + p.string());
        }
        ::close(fd);
        return p;
    }
};

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using sorvanel::test_support::kTinyModelSha256;
using sorvanel::test_support::kTinyModelSize;
using sorvanel::test_support::tiny_model;

// A path below this library's test folder.
inline std::filesystem::path test_data(std::string_view name) {
    const char* root = std::getenv("SORVANEL_SOURCE_DIR");
    if (!root) throw std::runtime_error("SORVANEL_SOURCE_DIR is not set");
    return std::filesystem::path(root) / "sorvanel-models" / "tests" / name;
}

}  // namespace sorvanel::models::test_support
