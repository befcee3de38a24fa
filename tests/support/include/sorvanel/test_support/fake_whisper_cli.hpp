#pragma once

// The fake speech program in a scratch folder of its own, with its scenario
// written beside it and its journal read back. The test target defines
// SORVANEL_FAKE_WHISPER_CLI as the path of the built fake, and
// SORVANEL_PLACED_WHISPER_CLI as the real program the build placed beside
// Sorvanel.

#include "sorvanel/test_support/program_copy.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::test_support {

// Copies the fake to `folder/name` and writes its scenario beside it.
inline std::filesystem::path place_fake_whisper_cli(const std::filesystem::path& folder,
                                                    const nlohmann::ordered_json& scenario = {},
                                                    const std::string& name = "whisper-cli") {
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    place_program_copy(SORVANEL_FAKE_WHISPER_CLI, path);
    std::ofstream(path.string() + ".scenario.json")
        << (scenario.is_null() ? nlohmann::ordered_json::object() : scenario).dump();
    return path;
}

// A model file the fake loads (the real program refuses it). With `size`,
// the file is padded to it, so that it passes for an installed model of that
// size.
inline std::filesystem::path write_fake_speech_model(const std::filesystem::path& path,
                                                     std::optional<std::uintmax_t> size = {}) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "fake whisper model";
    if (size) std::filesystem::resize_file(path, *size);
    return path;
}

// Every run the fake journaled, oldest first.
inline std::vector<nlohmann::ordered_json> fake_whisper_runs(const std::filesystem::path& path) {
    std::vector<nlohmann::ordered_json> runs;
    std::ifstream in(path.string() + ".journal");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) runs.push_back(nlohmann::ordered_json::parse(line));
    }
    return runs;
}

// The whisper-cli that ./dev setup built, as the build placed it beside the program.
inline std::filesystem::path real_whisper_cli() { return SORVANEL_PLACED_WHISPER_CLI; }

}  // namespace sorvanel::test_support
