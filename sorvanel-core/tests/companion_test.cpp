#include "sorvanel/core/companion.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using sorvanel::core::env_path_override;
using sorvanel::core::EnvOverride;
using sorvanel::core::sidecar_candidates;

namespace {

constexpr const char* kVar = "SORVANEL_COMPANION_TEST_PATH";

class EnvOverrideTest : public testing::Test {
protected:
    void TearDown() override { unsetenv(kVar); }
};

TEST_F(EnvOverrideTest, AnswersNotSetAbsoluteOrRefused) {
    unsetenv(kVar);
    EXPECT_EQ(env_path_override(kVar), EnvOverride{});

    struct Case {
        const char* value;
        EnvOverride::State state;
    };
    for (const Case& c : {Case{"/opt/llama/llama-server", EnvOverride::State::Absolute},
                          Case{"llama-server", EnvOverride::State::Refused},
                          Case{"./bin/llama-server", EnvOverride::State::Refused},
                          Case{"", EnvOverride::State::Refused},
                          Case{"C:\\llama\\llama-server.exe", EnvOverride::State::Refused},
                          Case{" /opt/x", EnvOverride::State::Refused}}) {
        setenv(kVar, c.value, 1);
        EXPECT_EQ(env_path_override(kVar), (EnvOverride{c.state, c.value})) << c.value;
    }
}

TEST(SidecarCandidates, ListsTheFivePlacesInOrder) {
    const auto list =
        sidecar_candidates(std::string("/opt/sorvanel/bin/sorvanel"), "llama.cpp", "llama-server");
    EXPECT_EQ(list, (std::vector<std::string>{
                        "/opt/sorvanel/bin/llama-server",
                        "/opt/sorvanel/bin/llama.cpp/llama-server",
                        "/opt/sorvanel/bin/../Resources/llama-server",
                        "/opt/sorvanel/bin/../Resources/llama.cpp/llama-server",
                        "/opt/sorvanel/bin/../lib/Sorvanel/llama.cpp/llama-server",
                    }));
}

TEST(SidecarCandidates, ExecutableAtTheRootJoinsWithOneSeparator) {
    const auto list = sidecar_candidates(std::string("/sorvanel"), "whisper.cpp", "whisper-cli");
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], "/whisper-cli");
    EXPECT_EQ(list[4], "/../lib/Sorvanel/whisper.cpp/whisper-cli");
}

TEST(SidecarCandidates, EmptyWithoutAnExecutableFolder) {
    EXPECT_TRUE(sidecar_candidates(std::nullopt, "llama.cpp", "llama-server").empty());
    EXPECT_TRUE(sidecar_candidates(std::string("/"), "llama.cpp", "llama-server").empty());
    EXPECT_TRUE(sidecar_candidates(std::string(""), "llama.cpp", "llama-server").empty());
    EXPECT_TRUE(sidecar_candidates(std::string("sorvanel"), "llama.cpp", "llama-server").empty());
}

}  // namespace
