// Loads, unloads, restarts and the idle unload of the runtime, with the fake
// server for the faults and the real server with the tiny model once.

#include "sorvanel/llama/lifecycle.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/process_facts.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "runtime_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace sorvanel::llama::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

using testing::error_of;
using testing::Server;

class Lifecycle : public testing::RuntimeFixture {
protected:
    Lifecycle() : RuntimeFixture("lifecycle") {}
    void SetUp() override {
        RuntimeFixture::SetUp();
        install("tiny");
    }
};

TEST_F(Lifecycle, LoadServesUnloadStopsAndALoadOfTheSameModelReturnsAtOnce) {
    auto& rt = runtime({{"load_ms", 50}});
    const auto loaded = load(rt, "tiny", AcceptRisk::No);
    EXPECT_EQ(loaded.model_id, "tiny");
    EXPECT_EQ(loaded.backend, "llama.cpp b0");
    EXPECT_TRUE(platform::process_alive(loaded.pid));
    EXPECT_EQ(std::get<status::Ready>(rt.read_status()).model, loaded);
    EXPECT_EQ(load(rt, "tiny", AcceptRisk::No), loaded);
    EXPECT_EQ(rt.selected_model(), "tiny");

    EXPECT_EQ(unload(rt), loaded.pid);
    EXPECT_FALSE(platform::process_alive(loaded.pid));
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    EXPECT_EQ(rt.selected_model(), std::nullopt);
    EXPECT_EQ(error_of([&] { restart(rt); }), "runtime error: there is no model loaded to restart");
}

TEST_F(Lifecycle, FourFailedStartsShrinkThePlanThenFail) {
    core::log::Capture log;
    auto& rt = runtime({{"load_ms", 10}, {"exit_while_loading", 1}});
    const auto message = error_of([&] { load(rt, "tiny", AcceptRisk::No); });
    EXPECT_THAT(message, HasSubstr("the backend exited with status 1 while loading tiny"));
    const auto warnings = log.find("the backend would not start; trying a smaller plan");
    ASSERT_GE(warnings.size(), 1u);
    ASSERT_LE(warnings.size(), 4u);
    for (std::size_t i = 1; i < warnings.size(); ++i) {
        const auto context = [&](std::size_t n) {
            for (const auto& f : warnings[n].fields)
                if (f.name == "context") return std::stoul(f.value);
            return 0ul;
        };
        EXPECT_LE(context(i), context(i - 1));
    }
    const auto failed = std::get<status::Failed>(rt.read_status());
    EXPECT_EQ(failed.code, "runtime");
    EXPECT_EQ(failed.message, message);
    // A failed state is reported, not retried, by the automatic load.
    EXPECT_EQ(error_of([&] { ensure_loaded(rt); }), "runtime error: " + message);
}

TEST_F(Lifecycle, AnUnloadDuringAStartLeavesNothingRunning) {
    auto& rt = runtime({{"never_ready", true}});
    std::thread loader([&] { error_of([&] { load(rt, "tiny", AcceptRisk::No); }); });
    while (!std::holds_alternative<status::Loading>(rt.read_status()))
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    unload(rt);
    loader.join();
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    const auto path = ownership::records_path();
    EXPECT_TRUE(!path || ownership::read_records(*path).empty());
}

TEST_F(Lifecycle, AChecksumMismatchRefusesAndLeavesTheStateAlone) {
    install("tiny", std::string(64, '0'));
    auto& rt = runtime({});
    EXPECT_EQ(error_of([&] { load(rt, "tiny", AcceptRisk::No); }),
              "invalid input: model checksum mismatch; verify or replace the weights in Models");
    EXPECT_TRUE(std::holds_alternative<status::Idle>(rt.read_status()));
    EXPECT_EQ(error_of([&] { load(rt, "other", AcceptRisk::No); }),
              "not found: other is not installed");
}

TEST_F(Lifecycle, AnIdleModelIsUnloadedAndComesBackOnFirstUse) {
    auto& rt = runtime({});
    rt.set_idle_limit(15);
    const auto loaded = load(rt, "tiny", AcceptRisk::No);
    const auto since = rt.last_activity();
    EXPECT_EQ(unload_if_idle(rt, since + 899s), std::nullopt);
    rt.generations_in_flight = 1;
    EXPECT_EQ(unload_if_idle(rt, since + 900s), std::nullopt);
    rt.generations_in_flight = 0;
    EXPECT_EQ(unload_if_idle(rt, since + 900s), loaded.pid);
    EXPECT_EQ(std::get<status::Dormant>(rt.read_status()).model_id, "tiny");
    const auto again = ensure_loaded(rt);
    EXPECT_NE(again.pid, loaded.pid);
    unload(rt);
}

TEST_F(Lifecycle, SetDormantOnlyFromIdleAndRestartRetriesTheSelectedModel) {
    auto& rt = runtime({});
    set_dormant(rt, "tiny");
    EXPECT_EQ(std::get<status::Dormant>(rt.read_status()).model_id, "tiny");
    set_dormant(rt, "other");
    EXPECT_EQ(std::get<status::Dormant>(rt.read_status()).model_id, "tiny");
    *rt.lock_state() = state::Failed{"runtime", "boom"};
    const auto loaded = restart(rt);
    EXPECT_EQ(loaded.model_id, "tiny");
    unload(rt);
}

TEST_F(Lifecycle, TheRealServerLoadsRestartsAndUnloadsTheTinyModel) {
    auto& rt = runtime({}, Server::Real);
    const auto first = load(rt, "tiny", AcceptRisk::No);
    EXPECT_TRUE(std::holds_alternative<status::Ready>(rt.read_status()));
    const auto second = restart(rt);
    EXPECT_NE(second.pid, first.pid);
    EXPECT_FALSE(platform::process_alive(first.pid));
    EXPECT_EQ(unload(rt), second.pid);
    EXPECT_FALSE(platform::process_alive(second.pid));
}

}  // namespace
}  // namespace sorvanel::llama::runtime
