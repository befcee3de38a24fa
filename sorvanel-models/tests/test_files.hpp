#pragma once

// A scratch folder per test, removed with everything in it afterwards.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sorvanel::models::testing {

// A file of the shared fixtures folder, which lies beside the source tree.
inline std::string fixture_path(const std::string& name) {
    if (const char* fixtures = std::getenv("SORVANEL_FIXTURES"))
        return std::string(fixtures) + "/" + name;
    const char* source = std::getenv("SORVANEL_SOURCE_DIR");
    return std::string(source ? source : ".") + "/../shared/fixtures/" + name;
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
