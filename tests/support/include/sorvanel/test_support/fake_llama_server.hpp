#pragma once

// The fake inference server in a scratch folder of its own, with its
// scenario written beside it and its journal read back. The test target
// defines SORVANEL_FAKE_LLAMA_SERVER as the path of the built fake.

#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/program_copy.hpp"
#include "sorvanel/test_support/scoped_env.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sorvanel::test_support {

// Copies the fake to `folder/name` and writes its scenario beside it.
inline std::filesystem::path place_fake_llama_server(const std::filesystem::path& folder,
                                                     const nlohmann::ordered_json& scenario = {},
                                                     const std::string& name = "llama-server") {
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    place_program_copy(SORVANEL_FAKE_LLAMA_SERVER, path);
    std::ofstream(path.string() + ".scenario.json")
        << (scenario.is_null() ? nlohmann::ordered_json::object() : scenario).dump();
    return path;
}

// Starts the fake at `path` in server mode on 127.0.0.1:`port` with a
// 512-token context and `key` as its API key.
inline platform::Child start_fake_llama_server(
    const std::filesystem::path& path, std::uint16_t port, const std::string& key,
    platform::Output stderr_mode = platform::Output::Null) {
    platform::SpawnOptions options;
    options.program = path.string();
    options.args = {"--host", "127.0.0.1", "--port", std::to_string(port), "-c", "512"};
    options.env = {{"LLAMA_API_KEY", key}};
    options.stderr_mode = stderr_mode;
    return platform::spawn(options);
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

}  // namespace sorvanel::test_support
