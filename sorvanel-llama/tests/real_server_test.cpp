// Discovery and the probes against the real llama-server that setup builds,
// with the llama library it loads beside it.

#include "sorvanel/llama/architectures.hpp"
#include "sorvanel/llama/binary.hpp"
#include "sorvanel/llama/capabilities.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace sorvanel::llama {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> real_server() {
#if defined(SORVANEL_REAL_LLAMA_SERVER)
    return fs::path(SORVANEL_REAL_LLAMA_SERVER);
#else
    // FIXME: the build does not yet name the server that setup provides.
    return std::nullopt;
#endif
}

TEST(RealServer, DiscoveryFindsItBesideTheProgramAndItsProbesReadIt) {
    const auto server = real_server();
    if (!server) GTEST_SKIP() << "no real llama-server from setup in this build";
    // Candidate 1: the server in the program's own folder.
    const auto found = binary::find_backend({}, (server->parent_path() / "sorvanel").string());
    EXPECT_EQ(found, (binary::BackendInfo{server->string(), "llama.cpp b0"}));

    const auto record = capabilities::probe_capabilities(found);
    EXPECT_EQ(record.backend, "llama.cpp b0");
    EXPECT_FALSE(record.accelerator_memory);  // a CPU build lists no device
    EXPECT_GT(capabilities::option_count(record), 100u);
    for (const char* option : {"--flash-attn", "--ctx-size", "--n-gpu-layers", "--cache-type-k",
                               "--threads", "--batch-size", "--ubatch-size", "--parallel"})
        EXPECT_TRUE(record.options.contains(option)) << option;
}

TEST(RealServer, ArchitectureNamesInItsLibrary) {
    const auto server = real_server();
    if (!server) GTEST_SKIP() << "no real llama-server from setup in this build";
    using enum architectures::ArchitectureSupport;
    const binary::BackendInfo backend{server->string(), "v"};
    // The linker keeps "qwen2" only as the end of "rwkv6qwen2", "glm4" only
    // inside "chatglm4": those may well be supported and read as unknown.
    const struct {
        const char* name;
        architectures::ArchitectureSupport answer;
    } cases[] = {
        {"llama", Supported}, {"qwen3", Supported}, {"gemma3", Supported},
        {"qwen2", Unknown},   {"qwen", Unknown},    {"glm4", Unknown},
        {"bert", Unknown},    {"rwkv7", Unknown},   {"not-an-architecture", NotSupported},
    };
    for (const auto& c : cases)
        EXPECT_EQ(architectures::architecture_supported(backend, c.name), c.answer) << c.name;
}

}  // namespace
}  // namespace sorvanel::llama
