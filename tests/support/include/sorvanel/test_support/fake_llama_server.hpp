#pragma once

// The fake inference server in a scratch folder of its own, with its
// scenario written beside it and its journal read back. The test target
// defines SORVANEL_FAKE_LLAMA_SERVER as the path of the built fake.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvanel::test_support {

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvanel-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Copies the fake to `folder/name` and writes its scenario beside it.
inline std::filesystem::path place_fake_llama_server(const std::filesystem::path& folder,
                                                     const nlohmann::ordered_json& scenario = {},
                                                     const std::string& name = "llama-server") {
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    std::filesystem::copy_file(SORVANEL_FAKE_LLAMA_SERVER, path,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(path.string() + ".scenario.json")
        << (scenario.is_null() ? nlohmann::ordered_json::object() : scenario).dump();
    return path;
}

// Every entry the fake at `path` journaled, oldest first.
inline std::vector<nlohmann::ordered_json> fake_journal(const std::filesystem::path& path) {
    std::vector<nlohmann::ordered_json> entries;
    std::ifstream in(path.string() + ".journal");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) entries.push_back(nlohmann::ordered_json::parse(line));
    }
    return entries;
}

// The arguments of every run the fake journaled.
inline std::vector<std::vector<std::string>> fake_runs(const std::filesystem::path& path) {
    std::vector<std::vector<std::string>> runs;
    for (const auto& entry : fake_journal(path)) {
        if (entry["event"] == "start")
            runs.push_back(entry["args"].get<std::vector<std::string>>());
    }
    return runs;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        if (const char* old = std::getenv(m_name.c_str())) m_old = old;
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

}  // namespace sorvanel::test_support
