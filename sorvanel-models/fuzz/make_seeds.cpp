// Writes the test writer's GGUF presets into a folder, one file each, as the
// starting corpus of the header fuzzer.

#include "gguf_writer.hpp"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    for (const auto& preset : sorvanel::models::testing::all_presets()) {
        std::ofstream out(folder + "/" + preset.name + ".gguf", std::ios::binary | std::ios::trunc);
        out << preset.writer.bytes();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", preset.name.c_str());
            return 1;
        }
    }
    return 0;
}
