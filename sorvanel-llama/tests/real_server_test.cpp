// Discovery and the probes against the real llama-server that setup builds,
// with the llama library it loads beside it.

#include "sorvanel/llama/architectures.hpp"
#include "sorvanel/llama/binary.hpp"
#include "sorvanel/llama/capabilities.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sorvanel::llama {
namespace {

namespace fs = std::filesystem;

TEST(RealServer, DiscoveryFindsItBesideTheProgramAndItsProbesReadIt) {
    // The build places the server in the llama.cpp folder beside the program.
    const fs::path server = test_support::llama_server();
    const fs::path program = server.parent_path().parent_path() / "sorvanel";
    const auto found = binary::find_backend({}, program.string());
    EXPECT_EQ(found, (binary::BackendInfo{server.string(), "llama.cpp b0"}));

    const auto record = capabilities::probe_capabilities(found);
    EXPECT_EQ(record.backend, "llama.cpp b0");
    EXPECT_FALSE(record.accelerator_memory);  // a CPU build lists no device
    EXPECT_GT(capabilities::option_count(record), 100u);
    for (const char* option : {"--flash-attn", "--ctx-size", "--n-gpu-layers", "--cache-type-k",
                               "--threads", "--batch-size", "--ubatch-size", "--parallel"})
        EXPECT_TRUE(record.options.contains(option)) << option;
}

TEST(RealServer, ArchitectureNamesInItsLibrary) {
    using enum architectures::ArchitectureSupport;
    const binary::BackendInfo backend{test_support::llama_server().string(), "v"};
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
