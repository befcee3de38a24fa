// A separate process that downloads one model, so a test can kill it with
// SIGKILL half-way: download-probe <folder> <id> <url> <sha256> <size> <ca-file>.
// Exits 0 once the model is installed, 1 with the error on standard error.

#include "sorvanel/core/error.hpp"
#include "sorvanel/models/download.hpp"

#include <atomic>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    namespace download = sorvanel::models::download;
    if (argc != 7) {
        std::fputs("usage: download-probe <folder> <id> <url> <sha256> <size> <ca-file>\n", stderr);
        return 2;
    }
    sorvanel::models::ModelDescriptor descriptor;
    descriptor.id = argv[2];
    descriptor.name = argv[2];
    descriptor.download_url = argv[3];
    descriptor.sha256 = argv[4];
    descriptor.file_size_bytes = std::stoull(argv[5]);
    download::HttpAgent agent = download::http_agent("Sorvanel", "probe");
    agent.ca_file = argv[6];
    std::atomic<bool> cancel{false};
    try {
        download::fetch_model(
            agent, descriptor, argv[1], cancel, {}, [](const download::DownloadState& state) {
                std::printf("%s\n", std::string(download::state_word(state)).c_str());
                std::fflush(stdout);
            });
    } catch (const sorvanel::core::CoreError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
