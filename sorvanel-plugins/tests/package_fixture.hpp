#pragma once

// Small plug-in packages written into a test's folder.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace sorvanel::plugins::fixture {

// The smallest valid module: magic and version.
inline const std::string kWasmModule("\0asm\x01\0\0\0", 8);

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A manifest with `extra` members added after the required ones.
inline std::string manifest_text(std::string_view id, std::string_view kind = "wasm",
                                 std::string_view extra = R"("entrypoint":"plugin.wasm")",
                                 std::string_view version = "1.0.0") {
    std::string text = "{\"id\":\"" + std::string(id) + "\",\"name\":\"Tool\",\"version\":\"" +
                       std::string(version) + "\",\"host_api\":\"0.2\",\"kind\":\"" +
                       std::string(kind) + "\",\"capabilities\":[{\"id\":\"run\",\"title\":\"\"}]";
    if (!extra.empty()) text += "," + std::string(extra);
    return text + "}";
}

// A wasm package: the manifest and the module `plugin.wasm`.
inline std::filesystem::path write_package(const std::filesystem::path& folder, std::string_view id,
                                           std::string_view version = "1.0.0") {
    write_file(folder / "sorvanel-plugin.json",
               manifest_text(id, "wasm", R"("entrypoint":"plugin.wasm")", version));
    write_file(folder / "plugin.wasm", kWasmModule);
    return folder;
}

}  // namespace sorvanel::plugins::fixture
