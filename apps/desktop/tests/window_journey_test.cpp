// Journeys through the real program's window under the display server, as a
// person takes them: each clicks and types through the page, keeps a snapshot
// of every step, and is then checked against what the program stored.

#include "window_journey_harness.hpp"

#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/storage.hpp"

#include <gtest/gtest.h>

namespace sorvanel::desktop::testing {
namespace {

using core::json::Json;

TEST(WindowJourneys, AQuestionTypedInTheComposerGetsAStreamedAnswerThatIsStored) {
    if (const auto why = journey_unavailable(/*needs_server=*/true)) GTEST_SKIP() << *why;
    WindowJourney journey("chat");
    journey.install_tiny_model("tiny");

    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();
    EXPECT_EQ(report.value("model-loads")["model"], "tiny");
    // The thread setting saved before the click reached the load.
    EXPECT_EQ(report.value("model-loads")["threads"], 2);

    const Json answer = report.value("answer-finishes");
    EXPECT_GT(answer["tokens"].get<int>(), 0) << "no piece of the answer was streamed";
    EXPECT_TRUE(answer["streaming_shown"].get<bool>()) << "the answer never showed while streaming";
    EXPECT_GT(answer["shown_characters"].get<int>(), 0) << "the settled answer shows no text";

    // The conversation and both its messages outlive the window.
    auto store = storage::open(journey.layout().database);
    const std::string id = answer["conversation_id"];
    EXPECT_EQ(storage::get_conversation(*store, id).id, id);
    const auto messages = storage::list_messages(*store, id);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, core::Role::User);
    EXPECT_EQ(messages[0].content, report.value("question-sent")["question"]);
    EXPECT_EQ(messages[1].role, core::Role::Assistant);
    EXPECT_EQ(messages[1].content, answer["answer"]);
}

TEST(WindowJourneys, AFirstStartGoesThroughTheFirstRunFlowIntoTheChatAndStoresItAsDone) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    WindowJourney journey("onboarding");
    // On disk already, so the flow proposes it and needs no download.
    journey.install_tiny_model("tiny");

    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();
    EXPECT_EQ(report.value("flow-opens")["step"], "Step 1 of 5");
    EXPECT_EQ(report.value("ready-shown")["step"], "Step 5 of 5");
    EXPECT_EQ(report.value("chat-opens")["onboarding_completed"], true);
}

}  // namespace
}  // namespace sorvanel::desktop::testing
