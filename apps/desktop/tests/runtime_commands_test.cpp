/*
 * Asks for the runtime status twice through one harness, first with no backend set and then with
 * one, so the change from "not_configured" to "idle" comes from `set_backend` alone, without any
 * model being loaded.
 */
#include "commands/runtime_commands.hpp"

#include "command_harness.hpp"

#include <gtest/gtest.h>

namespace sorvanel::desktop {
namespace {

using core::json::Json;
using testing::CommandHarness;

TEST(RuntimeCommands, StatusAnswersForARuntimeWithAndWithoutAServer) {
    CommandHarness harness(
        [](commands::CommandRegistry& registry) { commands::register_runtime_commands(registry); });
    EXPECT_EQ(harness.ok("get_runtime_status"),
              Json({{"state", "not_configured"}, {"reason", "runtime.backend_missing"}}));

    harness.app_state().runtime->set_backend({"/x/llama-server", "llama.cpp b1"});
    EXPECT_EQ(harness.ok("get_runtime_status"), Json({{"state", "idle"}}));
}

}  // namespace
}  // namespace sorvanel::desktop
