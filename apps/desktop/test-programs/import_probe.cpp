// A process to kill in the middle of an import: it imports the file given as
// its second argument into the models folder given as its first, and once
// every byte is in the staging copy (before the rename) it prints "copied"
// and waits to be killed.

#include "sorvanel/core/error.hpp"
#include "sorvanel/models/import.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::atomic<bool> cancel{false};
    try {
        sorvanel::models::store::import_gguf_file(
            argv[1], argv[2],
            [](std::string_view) { return sorvanel::models::gguf::ArchitectureSupport::Supported; },
            cancel,
            [](std::uint64_t copied, std::uint64_t total) {
                if (copied != total) return;
                std::printf("copied\n");
                std::fflush(stdout);
                for (;;) ::pause();
            });
    } catch (const sorvanel::core::CoreError& error) {
        std::printf("error %s\n", error.what());
        return 1;
    }
    return 0;
}
