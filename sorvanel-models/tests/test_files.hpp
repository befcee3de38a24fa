#pragma once

// A scratch folder per test, removed with everything in it afterwards.

#include "sorvanel/test_support/fixtures.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sorvanel::models::testing {

// A file of the shared fixtures folder, which lies beside the source tree.
inline std::string fixture_path(const std::string& name) {
    return sorvanel::test_support::fixture(name).string();
}

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sorvanel-models-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (m_path / name).string(); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace sorvanel::models::testing
