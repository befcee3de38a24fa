// Journeys through the real program's window under the display server, as a
// person takes them: each clicks and types through the page, keeps a snapshot
// of every step, and is then checked against what the program stored.

#include "damaged_database.hpp"
#include "window_journey_harness.hpp"

#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/plugins/registry.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/grants.hpp"
#include "sorvanel/storage/settings_row.hpp"
#include "sorvanel/storage/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorvanel::desktop::testing {
namespace {

using core::json::Json;
namespace fs = std::filesystem;

// The tiny model with zero bytes after its tensor data, which a model reader
// never looks at: big enough for the download to report its bytes several
// times on the way.
fs::path padded_tiny_model(const fs::path& folder) {
    // The name is fixed, and copy_file without options throws when its target already exists, so
    // each call needs a folder that holds no padded copy yet.
    fs::path out = folder / "padded-tiny.gguf";
    fs::copy_file(test_support::tiny_model(), out);
    // Growing a file this way fills the new part with zeros. The result is exactly 7 * 1,048,576 =
    // 7,340,032 bytes, the figure the download test later compares with the total the page
    // reports. The source model has to stay smaller than that, because resize_file would otherwise
    // cut into its tensor data.
    fs::resize_file(out, std::uintmax_t{7} * 1'048'576);
    return out;
}

TEST(WindowJourneys, AQuestionTypedInTheComposerGetsAStreamedAnswerThatIsStored) {
    // The skip leaves the test body at once, so no journey is set up when the machine lacks what
    // it needs. needs_server is true here because a model is loaded and has to answer; journeys
    // that never ask a model pass false and can run on more machines.
    if (const auto why = journey_unavailable(/*needs_server=*/true)) GTEST_SKIP() << *why;
    WindowJourney journey("chat");
    journey.install_tiny_model("tiny");

    const JourneyReport report = journey.run();
    // This has to be an ASSERT: the lines below read values by step name, and a journey that
    // stopped early may not have reported those steps. The report's text goes into the message so
    // that a failure shows how far the journey came.
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();
    EXPECT_EQ(report.value("model-loads")["model"], "tiny");
    // The thread setting saved before the click reached the load.
    EXPECT_EQ(report.value("model-loads")["threads"], 2);

    const Json answer = report.value("answer-finishes");
    EXPECT_GT(answer["tokens"].get<int>(), 0) << "no piece of the answer was streamed";
    // Unless the whole answer came between two frames of the page.
    EXPECT_TRUE(answer["streaming_shown"].get<bool>() || !answer["streaming_drawable"].get<bool>())
        << "the answer never showed while streaming";
    EXPECT_GT(answer["shown_characters"].get<int>(), 0) << "the settled answer shows no text";

    // The conversation and both its messages outlive the window.
    auto store = storage::open(journey.layout().database);
    // The page's own conversation id is the key into the database, which ties what was seen on
    // screen to the rows read here.
    const std::string id = answer["conversation_id"];
    EXPECT_EQ(storage::get_conversation(*store, id).id, id);
    const auto messages = storage::list_messages(*store, id);
    // One question and one answer make two rows. The assertion also guards the indexing below,
    // which would run past the end of a shorter list.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, core::Role::User);
    EXPECT_EQ(messages[0].content, report.value("question-sent")["question"]);
    EXPECT_EQ(messages[1].role, core::Role::Assistant);
    // The stored text must equal the page's answer character for character, so a piece lost
    // between streaming and saving would show up here.
    EXPECT_EQ(messages[1].content, answer["answer"]);
}

TEST(WindowJourneys, TheModelLoadedLastTimeIsReadyAfterARestartWithoutAClick) {
    if (const auto why = journey_unavailable(/*needs_server=*/true)) GTEST_SKIP() << *why;
    WindowJourney journey("model-chosen");
    journey.install_tiny_model("tiny");

    const JourneyReport first = journey.run();
    ASSERT_TRUE(first.passed()) << first.text();
    EXPECT_EQ(first.value("model-loads")["model"], "tiny");
    {
        // The store lives in its own block, so the test's handle on the database is gone before
        // the second run starts the program on the same file.
        auto store = storage::open(journey.layout().database);
        const auto settings = storage::load_settings(*store);
        // These two are preconditions of the second run rather than its result. Without a stored
        // model id and the automatic load switched on, the restart would have nothing to load, and
        // the failure would point at the wrong place.
        ASSERT_EQ(settings.selected_model_id, "tiny");
        ASSERT_TRUE(settings.auto_load_last_model);
    }

    // The same journey object is run again with another script, so the settings and the model left
    // by the first run are what the restart finds. A new WindowJourney here would lose that link.
    const JourneyReport again = journey.run("model-recovered");
    ASSERT_TRUE(again.passed()) << again.text();
    EXPECT_EQ(again.exit_status, 0) << again.text();
    EXPECT_FALSE(again.value("window-opens")["onboarding"].get<bool>());
    const Json status = again.value("model-ready");
    EXPECT_EQ(status["state"], "ready") << status;
    // The state alone would not be enough: the id shows that the model made ready is the one
    // chosen in the first run.
    EXPECT_EQ(status["model_id"], "tiny") << status;
}

TEST(WindowJourneys, AFirstStartGoesThroughTheFirstRunFlowIntoTheChatAndStoresItAsDone) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    WindowJourney journey("onboarding");
    // On disk already, so the flow proposes it and needs no download.
    journey.install_tiny_model("tiny");

    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();
    // The texts pin both ends of the flow as well as its length, so adding or removing a step
    // means changing the two expectations together.
    EXPECT_EQ(report.value("flow-opens")["step"], "Step 1 of 5");
    EXPECT_EQ(report.value("ready-shown")["step"], "Step 5 of 5");
    EXPECT_EQ(report.value("chat-opens")["onboarding_completed"], true);
}

TEST(WindowJourneys, AModelsFolderThatCannotBeMadeIsNamedAndCanBeChosenAgain) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    test_support::ScratchFolder files("journey-folder-gone");
    // A file stands where the chosen folder's parent should be, as a drive
    // that is gone or read-only would refuse it.
    std::ofstream(files.path() / "occupied") << "not a folder";
    // The path leads through a regular file, so making "models" below it fails with "Not a
    // directory". Unlike a folder with its write permission removed, this refusal also holds when
    // the tests run as root.
    const fs::path gone = files.path() / "occupied" / "models";
    // This folder does not exist yet when it is chosen, and its name holds a space, so the path
    // must travel from the dialog to the stored setting in one piece.
    const fs::path chosen = files.path() / "new models";
    WindowJourney journey("models-folder-gone");
    // The folders come first because the block below opens the database inside them before the
    // program has ever run.
    paths::create_data_dirs(journey.layout());
    {
        auto store = storage::open(journey.layout().database);
        auto settings = storage::load_settings(*store);
        // With the first-run flow marked as done, the window opens on the ordinary views, where
        // the two messages are looked for.
        settings.onboarding_completed = true;
        settings.models_dir = gone.string();
        storage::save_settings(*store, settings);
    }
    // The chosen path is handed over twice: here as a value for the journey's script, and on the
    // next line as the answer the folder dialog gives. Both must stay the same path, as must the
    // one expected at the end.
    journey.set_values(Json{{"chosen", chosen.string()}});
    journey.answer_dialogs(Json::array({chosen.string()}));

    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();
    // The whole sentence is built with the full path in it, so a message that names another folder
    // or leaves out the reason does not match. Error 20 is ENOTDIR on Linux, the result of the
    // file standing in the path.
    const std::string cause =
        "the models folder " + gone.string() + " is unavailable: Not a directory (os error 20)";
    // Both places must carry the same cause. It is searched for within the text, so each view may
    // put its own words around it, and the step name in the message tells which of the two failed.
    for (const char* step : {"models-view-says-why", "settings-row-says-why"}) {
        const std::string text = report.value(step)["text"].get<std::string>();
        EXPECT_NE(text.find(cause), std::string::npos) << step << ": " << text;
    }
    EXPECT_EQ(report.value("another-folder-chosen")["models_dir"], chosen.string());
}

TEST(WindowJourneys, EverySectionInGermanAt820PxHasNoSeriousAccessibilityFinding) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    // The path starts from the journeys folder fixed at build time, not from the working
    // directory, so the test finds axe-core wherever it is started from.
    const fs::path axe =
        fs::path(SORVANEL_JOURNEYS_DIR) / "../../web/node_modules/axe-core/axe.min.js";
    // axe-core comes from an npm install that a C++ build does not need, so its absence skips the
    // test instead of failing it.
    if (!fs::exists(axe)) GTEST_SKIP() << "axe-core is not installed (npm ci in apps/desktop/web)";
    WindowJourney journey("german-narrow");
    paths::create_data_dirs(journey.layout());
    {
        auto store = storage::open(journey.layout().database);
        auto settings = storage::load_settings(*store);
        settings.onboarding_completed = true;
        // The language is stored before the program starts, so the page is German from its first
        // view and the journey needs no clicks in the settings to get there.
        settings.language = core::UiLanguage::De;
        storage::save_settings(*store, settings);
    }
    journey.add_script(axe);
    journey.set_window_size(820, 760);

    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();
    // The step names are the view names, so one loop covers all six. What is compared here is
    // width and language; a verdict on accessibility findings can reach this test only through
    // report.passed() above.
    for (const char* view : {"chat", "models", "documents", "agent", "plugins", "settings"}) {
        SCOPED_TRACE(view);
        const Json shown = report.value(view);
        // This confirms that the page really was laid out at 820 px. If the window had come up
        // wider, the narrow layout would have gone unchecked while everything else still passed.
        EXPECT_EQ(shown["width"], 820) << shown;
        EXPECT_EQ(shown["lang"], "de") << shown;
    }
}

TEST(WindowJourneys, KeysAloneLeadFromTheFirstRunGuideToAStreamedAnswerThatIsAnnounced) {
    if (const auto why = journey_unavailable(/*needs_server=*/true)) GTEST_SKIP() << *why;
    WindowJourney journey("keyboard");
    journey.install_tiny_model("tiny");
    {
        // The model chosen last loads on its own; the guide has not been seen.
        auto store = storage::open(journey.layout().database);
        // onboarding_completed is deliberately not touched among these settings: the guide has to
        // open, while the stored model and the automatic load let it become ready without a click.
        auto settings = storage::load_settings(*store);
        settings.selected_model_id = "tiny";
        settings.auto_load_last_model = true;
        settings.threads_override = 2;
        storage::save_settings(*store, settings);
    }

    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();
    // A focus value is the element's tag, a colon and its text. Expecting the heading after each
    // move shows that focus followed the new step and was not left behind on a control that has
    // gone.
    EXPECT_EQ(report.value("machine-step")["focus"], "h1:Your machine");
    EXPECT_EQ(report.value("model-step")["focus"], "h1:A model for this machine");
    EXPECT_EQ(report.value("chat-opens")["focus"], "h1:Chat");
    EXPECT_EQ(report.value("model-ready")["role"], "status");
    EXPECT_EQ(report.value("new-chat")["focus"], "textarea:Send a message\u2026");
    EXPECT_EQ(report.value("question-typed")["text"], "hello");

    const Json answer = report.value("answer-streams");
    EXPECT_GT(answer["tokens"].get<int>(), 0) << answer;
    EXPECT_TRUE(answer["streaming_shown"].get<bool>() || !answer["streaming_drawable"].get<bool>())
        << answer;
    // The announcement must carry the complete answer after its prefix: for an answer "abc" the
    // expected text is "Answer finished: abc".
    EXPECT_EQ(answer["announced"], "Answer finished: " + answer["answer"].get<std::string>());
    // An empty list means that no unfinished piece was announced while the answer streamed, which
    // would have talked over the reader again and again.
    EXPECT_EQ(answer["partial_heard"], Json::array()) << answer;
    const auto& heard = answer["heard"];
    // Other things may be announced during the journey, so the list is filtered by prefix instead
    // of being compared as a whole. Zero matches means the answer went unannounced, two that it
    // was repeated.
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(),
                            [](const Json& text) {
                                return text.get<std::string>().starts_with("Answer finished:");
                            }),
              1)
        << "the answer is announced once: " << heard;
    EXPECT_EQ(answer["focus"], "textarea:Send a message\u2026");
    // Each key came from the keyboard, none from a script.
    EXPECT_GE(answer["keys"]["trusted"].get<int>(), 15) << answer["keys"];
    // A single scripted key would defeat the purpose of the journey, so this is an exact zero,
    // while the count of real keys above is a lower bound that leaves room for an extra stop on
    // the way.
    EXPECT_EQ(answer["keys"]["scripted"], 0) << answer["keys"];
}

TEST(WindowJourneys, ADamagedDatabaseIsSaidOnceWithItsFileAndHowToRecover) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    WindowJourney journey("database-damaged");
    paths::create_data_dirs(journey.layout());
    // The order matters: the folder must exist before the file is written, and the file must be
    // damaged before the block below opens it. That block then works on the damaged file, so the
    // damage has to leave the settings row readable and writable.
    write_damaged_database(journey.layout().database);
    {
        auto store = storage::open(journey.layout().database, std::chrono::milliseconds{0});
        auto settings = storage::load_settings(*store);
        settings.onboarding_completed = true;
        storage::save_settings(*store, settings);
    }

    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();
    const std::string text = report.value("notice-shown")["text"].get<std::string>();
    // The message has to name the actual database path, since the advice to move the file aside is
    // of no use without knowing which file is meant.
    EXPECT_NE(text.find("the database " + journey.layout().database.string() + " is damaged"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("move the file aside"), std::string::npos) << text;
    // The count is taken at a later step than the text above, so it shows both that the notice is
    // still there and that it was not added a second time.
    EXPECT_EQ(report.value("notice-stays")["notices"], 1);
}

TEST(WindowJourneys, ACatalogueModelDownloadsFromTheHubWithItsProgressShownAndThenLoads) {
    if (const auto why = journey_unavailable(/*needs_server=*/true)) GTEST_SKIP() << *why;
    test_support::ScratchFolder files("journey-hub");
    // Destruction runs in reverse order of declaration: the journey goes before the hub it
    // downloads from, and the hub before the folder holding the file it serves. Keep the three
    // declarations in this order.
    test_support::FakeHub hub(files.path());
    const fs::path served = padded_tiny_model(files.path());
    // The id is a real catalogue entry, whichever comes first, while the bytes behind it are the
    // small padded model. The test therefore does not depend on any particular entry, but it does
    // need a catalogue that is not empty.
    const std::string id = models::catalog::builtin_catalog().front().id;
    // Slow enough that the card's progress can be seen, as on a real line.
    test_support::HubFault paced;
    paced.kind = test_support::HubFault::Kind::Paced;
    paced.pause = std::chrono::milliseconds(120);

    WindowJourney journey("models");
    journey.serve_catalog_entry(hub, id, served, paced);
    journey.set_values({{"model", id}});
    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();

    const Json progress = report.value("download-progresses");
    // Looking for the separator alone leaves the number format and the units of the card free to
    // change.
    EXPECT_NE(progress["shown"].get<std::string>().find(" / "), std::string::npos)
        << "the card shows no received and total bytes: " << progress.dump();
    const Json finished = report.value("download-finishes");
    const auto states = finished["states"].get<std::vector<std::string>>();
    // front() and back() on an empty vector are undefined, so an empty list has to end the test
    // here.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.front(), "queued");
    EXPECT_EQ(states.back(), "done");
    EXPECT_EQ(finished["total"], fs::file_size(served));
    const auto received = finished["received"].get<std::vector<std::uint64_t>>();
    // At least two reports are required because a list with none or one counts as sorted, which
    // would make the next check pass without proving anything.
    EXPECT_GE(received.size(), 2u) << finished.dump();
    // Equal neighbours are allowed and a drop is not: 0, 2, 2, 7 passes, 0, 3, 2, 7 fails. A
    // download that started over in the middle would show as such a drop.
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end())) << finished.dump();
    EXPECT_TRUE(finished["progress_gone"].get<bool>());
    const auto badges = finished["badges"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(badges.begin(), badges.end(), "Checksum verified"), badges.end())
        << finished.dump();

    const Json loaded = report.value("model-loads");
    EXPECT_EQ(loaded["model"], id);
    EXPECT_EQ(loaded["state"], "ready");

    // The models folder keeps the whole file under the entry, verified
    // against the digest it was offered with, and no partial file.
    const auto installed = models::store::get_installed_model(journey.layout().models, id);
    EXPECT_TRUE(installed.verified);
    // The stored digest is compared with one computed afresh from the served file, so it is tied
    // to the real bytes and not merely to what the entry claimed.
    EXPECT_EQ(installed.descriptor.sha256, models::download::sha256_file(served));
    EXPECT_EQ(fs::file_size(installed.path), fs::file_size(served));
    for (const auto& entry : fs::directory_iterator(journey.layout().models))
        EXPECT_EQ(entry.path().string().find(".part"), std::string::npos) << entry.path();
    // rfind with position 0 can match only at the very start, which makes this a prefix test: the
    // version after the slash is left open.
    for (const auto& request : hub.journal())
        EXPECT_EQ(request.user_agent.rfind("Sorvanel/", 0), 0u) << request.user_agent;
}

// The dialogs the journey was asked to show, in order.
std::vector<Json> dialogs_asked(const JourneyReport& report) {
    std::vector<Json> out;
    // The report mixes lines of several kinds, and those with a "dialog" key are the dialogs.
    // Their order is kept, so index 0 is the first dialog asked.
    for (const auto& line : report.lines)
        if (line.contains("dialog")) out.push_back(line);
    return out;
}

TEST(WindowJourneys, APdfChosenInTheOpenDialogIsSummarisedWithTheLoadedModel) {
    if (const auto why = journey_unavailable(/*needs_server=*/true)) GTEST_SKIP() << *why;
    test_support::ScratchFolder files("journey-documents");
    const fs::path pdf = files.path() / "Quarterly report.pdf";
    fs::copy_file(test_support::document_fixture("text.pdf"), pdf);

    WindowJourney journey("documents");
    journey.install_tiny_model("tiny");
    // The script gets the bare file name, which is what the page shows as the title, while the
    // dialog below answers with the full path.
    journey.set_values({{"document", pdf.filename().string()}});
    journey.answer_dialogs(Json::array({pdf.string()}));
    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();

    // One dialog: a file to open, offering documents, answered with the PDF.
    const auto asked = dialogs_asked(report);
    // Exactly one answer was prepared, so a second dialog would mean the journey took another way.
    // The check also guards the asked[0] reads below.
    ASSERT_EQ(asked.size(), 1u) << report.text();
    EXPECT_EQ(asked[0]["dialog"], "dialog.open");
    EXPECT_NE(asked[0]["options"]["directory"], true);
    EXPECT_EQ(asked[0]["answer"], pdf.string());

    const Json opened = report.value("document-opens");
    EXPECT_EQ(opened["title"], pdf.filename().string());
    EXPECT_EQ(opened["rows"]["Format"], "PDF") << opened.dump();
    // The words the PDF's text layer holds were read.
    EXPECT_NE(opened["rows"]["Words"], "0") << opened.dump();

    EXPECT_FALSE(report.value("summary-planned")["plan"].get<std::string>().empty());
    const Json summary = report.value("summary-shown");
    // The inner "coverage" must say "complete": a summary made from just part of the document
    // would still have text and tokens, and would pass the checks that follow.
    EXPECT_EQ(summary["coverage"]["coverage"], "complete") << summary.dump();
    EXPECT_GT(summary["tokens"].get<int>(), 0) << "no piece of the summary was streamed";
    EXPECT_FALSE(summary["text"].get<std::string>().empty());
    EXPECT_FALSE(summary["shown"].get<std::string>().empty()) << "the result shows no text";
}

TEST(WindowJourneys, AFolderGrantedThroughItsDialogAnswersAQuestionWithTheFilesThatHoldIt) {
    if (const auto why = journey_unavailable(/*needs_server=*/true)) GTEST_SKIP() << *why;
    test_support::ScratchFolder files("journey-agent");
    // The grant stored by the program is compared with this path at the end, so links in the
    // temporary folder's path are resolved first. canonical needs an existing path, which is why
    // it is applied to the scratch folder and not to "notes", which is made on the next line.
    const fs::path notes = fs::canonical(files.path()) / "notes";
    fs::create_directories(notes / "trips");
    // The stream is a temporary that closes at the end of the statement, so each file is complete
    // on disk before the program starts.
    const auto write = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    };
    // The three files cover three cases: the phrase in small letters, the phrase with capitals in
    // a subfolder, and no phrase at all. Changing their words changes the expected hits below.
    write(notes / "harbour.txt",
          "Boats came in late.\nThe lighthouse keeper lit the lamp at dusk.\nFog after ten.\n");
    write(notes / "trips" / "coast.md", "# Coast\n\nWe met the Lighthouse Keeper on the pier.\n");
    write(notes / "garden.txt", "Tomatoes need more sun this year.\n");

    WindowJourney journey("agent");
    journey.install_tiny_model("tiny");
    journey.set_values(
        {{"folder", notes.string()}, {"question", "Where is \"lighthouse keeper\" mentioned?"}});
    journey.answer_dialogs(Json::array({notes.string()}));
    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();

    const auto asked = dialogs_asked(report);
    ASSERT_EQ(asked.size(), 1u) << report.text();
    EXPECT_EQ(asked[0]["dialog"], "dialog.open");
    EXPECT_EQ(asked[0]["options"]["directory"], true);

    const Json granted = report.value("folder-granted");
    EXPECT_NE(granted["asked"].get<std::string>().find("notes"), std::string::npos)
        << "the read-only question does not name the folder: " << granted.dump();
    EXPECT_EQ(granted["grants"], 1);

    // The two notes that hold the phrase, in either letter case, and not the third.
    const Json answer = report.value("answer-shown");
    // The order of the hits is not part of what is promised here, so they are sorted before the
    // comparison. The names are relative to the granted folder, which is why the nested file reads
    // "trips/coast.md".
    auto hits = answer["hits"].get<std::vector<std::string>>();
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{"harbour.txt", "trips/coast.md"})) << answer.dump();
    EXPECT_FALSE(answer["sources"].empty()) << answer.dump();
    EXPECT_FALSE(answer["text"].get<std::string>().empty());
    // The loaded model was asked, so the answer is no plain search.
    const auto steps = answer["steps"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(steps.begin(), steps.end(), "ask"), steps.end()) << answer.dump();

    const Json preview = report.value("source-previewed");
    // The first letter is left out on purpose: one note has "lighthouse" and the other
    // "Lighthouse", and either may be the source that is previewed.
    EXPECT_NE(preview["text"].get<std::string>().find("ighthouse"), std::string::npos)
        << preview.dump();

    // The grant outlives the window.
    auto store = storage::open(journey.layout().database);
    const auto grants = storage::list_agent_grants(*store);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(fs::path(grants[0].path), notes);
}

TEST(WindowJourneys, APluginInstalledFromItsFolderRunsACapabilityAndItsOutputStaysText) {
    if (const auto why = journey_unavailable(/*needs_server=*/false)) GTEST_SKIP() << *why;
    test_support::ScratchFolder files("journey-plugins");
    const fs::path package = write_echo_plugin(files.path() / "echo-package", "journey.echo");

    WindowJourney journey("plugins");
    journey.set_values({{"plugin", "journey.echo"}});
    journey.answer_dialogs(Json::array({package.string()}));
    const JourneyReport report = journey.run();
    ASSERT_TRUE(report.passed()) << report.text();
    EXPECT_EQ(report.exit_status, 0) << report.text();

    const auto asked = dialogs_asked(report);
    ASSERT_EQ(asked.size(), 1u) << report.text();
    EXPECT_EQ(asked[0]["options"]["directory"], true);

    const Json installed = report.value("plugin-installs");
    EXPECT_EQ(installed["name"], "Echo");
    // The switch is reported as the text "true", not as a boolean, and the same goes for the
    // permission in the next line.
    EXPECT_EQ(installed["enabled"], "true");
    // The comparison is with the whole list, so a permission granted beyond local storage would
    // fail just as a missing one would.
    EXPECT_EQ(installed["granted"], Json::parse(R"([["plugin-permission-storage_local","true"]])"));
    EXPECT_EQ(installed["capability"], "echo");

    EXPECT_EQ(report.value("capability-runs")["output"], "echo: Hello, plug-in");
    // The plug-in echoes markup with a tag and an error handler in it. The output must come back
    // letter for letter, and the counts below show that the page neither built elements from it
    // nor ran the handler.
    const Json markup = report.value("markup-stays-text");
    EXPECT_EQ(
        markup["output"],
        R"(echo: <b id="bold">loud</b><img id="probe" src="x" onerror="window.__pluginRan = true">)");
    EXPECT_EQ(markup["elements"], 0);
    EXPECT_EQ(markup["script_ran"], false);

    // The plug-in stays installed, switched on and granted after the window.
    const auto registry =
        plugins::registry::open_registry(journey.layout().plugins, plugins::kHostApiVersion);
    const auto plugin = plugins::registry::get_plugin(*registry, "journey.echo");
    EXPECT_TRUE(plugin.enabled);
    // The registry is opened anew from disk, so this proves what was saved, and the vector with
    // one entry again rules out any further permission.
    EXPECT_EQ(plugin.granted.granted, std::vector{plugins::Permission::StorageLocal});
    EXPECT_EQ(plugin.manifest.version, "1.0.0");
}

TEST(WindowJourneys, TheWholeProgramFromFirstStartToQuittingKeepsAllTheUserDid) {
    if (const auto why = journey_unavailable(/*needs_server=*/true)) GTEST_SKIP() << *why;
    test_support::ScratchFolder files("journey-whole");
    // Resolved once at the top, so every path derived from it, among them the granted folder
    // compared at the end, is free of links.
    const fs::path root = fs::canonical(files.path());
    const fs::path model = root / "Tiny.gguf";
    fs::copy_file(test_support::tiny_model(), model);
    // Nothing is written here by the test: the journey exports to this path and then imports the
    // same file, which is why it appears twice in the dialog answers.
    const fs::path transcript = root / "lighthouse.json";
    const fs::path pdf = root / "Quarterly report.pdf";
    fs::copy_file(test_support::document_fixture("text.pdf"), pdf);
    const fs::path notes = root / "notes";
    fs::create_directories(notes);
    std::ofstream(notes / "harbour.txt") << "The lighthouse keeper lit the lamp at dusk.\n";
    const fs::path package = write_echo_plugin(root / "echo-package", "journey.echo");

    WindowJourney journey("whole");
    // "imported-tiny" is the id expected for the file Tiny.gguf after its import, and the models
    // folder is asked for the same id at the end.
    journey.set_values({{"model", "imported-tiny"},
                        {"document", pdf.filename().string()},
                        {"folder", notes.string()},
                        {"agent_question", "Where is \"lighthouse keeper\" mentioned?"},
                        {"plugin", "journey.echo"}});
    // In the order the journey asks: the model file, where the transcript
    // goes, the transcript back, the PDF, the folder, the plug-in package.
    journey.answer_dialogs(Json::array({model.string(), transcript.string(), transcript.string(),
                                        pdf.string(), notes.string(), package.string()}));
    const auto limit = std::chrono::seconds(400);
    // start is used in place of run because the process id is needed while the program is still
    // alive.
    const pid_t pid = journey.start("whole", limit);
    std::vector<test_support::ProcessEntry> started;
    // The processes have to be collected now, with the model loaded and the server running. Once
    // the program has ended, its children can no longer be found through its id. If the step never
    // comes, the list stays empty and the any_runs check below fails instead of passing on
    // nothing.
    if (journey.wait_for_step("whole", "model-loads")) started = test_support::descendants(pid);
    // The wait allows 460 seconds against the journey's own 400, so a stuck journey can reach its
    // limit and leave a report before the test gives up on the process.
    const int status = WindowJourney::wait(pid, limit + std::chrono::seconds(60));
    JourneyReport report = journey.report("whole");
    report.exit_status = status;
    ASSERT_TRUE(report.passed()) << report.text();
    // Quitting ends the program cleanly and takes the inference server with it.
    EXPECT_EQ(report.exit_status, 0) << report.text();
    EXPECT_TRUE(any_runs(started, test_support::llama_server().string())) << describe(started);
    std::vector<test_support::ProcessEntry> left;
    wait_until(
        [&] {
            // The list is rebuilt on each poll, so after the wait it holds just the processes that
            // were still there at the last look, and those are the ones the failure message
            // describes.
            left.clear();
            for (const auto& p : started)
                if (test_support::still_running(p)) left.push_back(p);
            return left.empty();
        },
        std::chrono::seconds(15));
    EXPECT_TRUE(left.empty()) << "still running after the window closed:\n" << describe(left);

    EXPECT_EQ(report.value("onboarding-left")["onboarding_completed"], true);
    EXPECT_EQ(report.value("model-loads")["state"], "ready");
    const Json answer = report.value("answer-finishes");
    EXPECT_GT(answer["tokens"].get<int>(), 0) << "no piece of the answer was streamed";
    const Json search = report.value("search-finds");
    // Exactly one hit is wanted, so a search that returned everything would fail too.
    EXPECT_EQ(search["hits"].size(), 1u) << search.dump();
    EXPECT_NE(
        report.value("transcript-exported")["notice"].get<std::string>().find(transcript.string()),
        std::string::npos);
    EXPECT_EQ(report.value("summary-shown")["coverage"]["coverage"], "complete");
    const auto hits = report.value("agent-answers")["hits"];
    EXPECT_EQ(hits, Json::array({"harbour.txt"})) << report.value("agent-answers").dump();
    EXPECT_EQ(report.value("plugin-runs")["output"], "echo: from the whole journey");
    const Json german = report.value("german-shown");
    EXPECT_EQ(german["language"], "de");
    EXPECT_EQ(german["lang"], "de");

    // What the journey did is stored, in a sound database.
    EXPECT_EQ(integrity_check(journey.layout().database), "ok");
    auto store = storage::open(journey.layout().database);
    const std::string chat = answer["conversation_id"];
    const auto messages = storage::list_messages(*store, chat);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].content, "Tell me about the harbour lighthouse.");
    EXPECT_EQ(messages[1].content, answer["answer"]);
    // The transcript came back as a second conversation with the same messages.
    const auto conversations = report.value("transcript-imported")["conversations"];
    ASSERT_EQ(conversations.size(), 2u) << conversations.dump();
    // No order of the two conversations is assumed: [chat, x] and [x, chat] both give x. If both
    // entries were the same chat, the result would equal it and the assertion below would stop the
    // test.
    const std::string imported = conversations[0] == chat ? conversations[1].get<std::string>()
                                                          : conversations[0].get<std::string>();
    ASSERT_NE(imported, chat);
    const auto copied = storage::list_messages(*store, imported);
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].content, messages[0].content);
    EXPECT_EQ(copied[1].content, messages[1].content);
    // The returned model is not looked at, hence the cast to void; the check is that the lookup
    // under this id does not throw.
    EXPECT_NO_THROW(
        (void)models::store::get_installed_model(journey.layout().models, "imported-tiny"));
    const auto grants = storage::list_agent_grants(*store);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(fs::path(grants[0].path), notes);
    // The change to German was made on the page, so this shows that it reached the stored settings
    // and did not stop at the display.
    EXPECT_EQ(storage::load_settings(*store).language, core::UiLanguage::De);
    const auto registry =
        plugins::registry::open_registry(journey.layout().plugins, plugins::kHostApiVersion);
    EXPECT_TRUE(plugins::registry::get_plugin(*registry, "journey.echo").enabled);
}

}  // namespace
}  // namespace sorvanel::desktop::testing
