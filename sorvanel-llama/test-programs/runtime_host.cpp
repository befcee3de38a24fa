// Hosts an inference runtime for a test that ends this process abruptly:
// registers the data folder's ownership records, loads the model, prints
// the server's process id on a line of its own and waits to be killed.
//
// usage: sorvanel-runtime-host <data folder> <models folder> <server> <model id>

#include "sorvanel/core/error.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"

#include <cstdio>
#include <memory>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace sorvanel;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <data folder> <models folder> <server> <model id>\n",
                     argv[0]);
        return 2;
    }
    try {
        llama::ownership::stop_stale_backends(argv[1]);
        llama::runtime::Runtime runtime(llama::runtime::RuntimeParts{
            std::make_shared<const models::store::ModelStore>(argv[2]), core::test_machine(16),
            llama::binary::BackendInfo{argv[3], "llama.cpp b0"}, std::nullopt});
        const auto loaded = llama::runtime::load(runtime, argv[4], llama::runtime::AcceptRisk::No);
        std::printf("%u\n", loaded.pid);
        std::fflush(stdout);
        for (;;) ::pause();
    } catch (const core::CoreError& e) {
        std::fprintf(stderr, "%s\n", e.display().c_str());
        return 1;
    }
}
