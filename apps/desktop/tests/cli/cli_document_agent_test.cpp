// The document and agent verbs, run in the test process against a scratch
// data folder, the tiny model and the fake inference server; each run's whole
// output is compared with its golden transcript, with the scratch folder,
// grant ids and timings masked.

#include "cli/agent_verbs.hpp"
#include "cli/console_text.hpp"
#include "cli_harness.hpp"

#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using namespace sorvanel;
using namespace sorvanel::desktop;
using cli_test::CliHarness;
using cli_test::Server;
using Json = nlohmann::ordered_json;

namespace {

// Replaces only what differs between runs, so a golden stays byte-comparable. The UUID pattern
// accepts lower-case hex alone, and the two timing patterns include their labels, so other numbers
// in a transcript are still compared.
std::string mask_varying(const std::string& text) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    // Matches two spaces and a single decimal, so "seconds:  3.4" becomes "seconds:  #"; a change
    // to the printed spacing or precision shows up as a golden mismatch.
    static const std::regex seconds("seconds:  [0-9]+\\.[0-9]");
    static const std::regex millis("bytes read, [0-9]+ ms");
    std::string masked = std::regex_replace(text, uuid, "<grant-id>");
    masked = std::regex_replace(masked, seconds, "seconds:  #");
    return std::regex_replace(masked, millis, "bytes read, # ms");
}

// Parent folders come first because an ofstream does not create them. Binary mode keeps "\n" as
// one byte on every platform, and the temporary stream closes at the end of its statement, so the
// text is on disk before a command runs.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A folder with a few text files to grant.
fs::path notes_folder(const CliHarness& harness) {
    fs::path folder = harness.scratch().path() / "notes";
    write_file(folder / "plan.txt",
               "first line\nthe config is loaded in main\nthird\nconfig again\nfifth\n");
    // Two hits on one line, in a file whose lower-case extension must still be found by the ".MD"
    // filter.
    write_file(folder / "readme.md", "# Readme\nNothing about the config here? config!\n");
    // Contains the searched word but has an extension outside "txt, .MD", so the filtered search
    // has something to leave out. It also serves as the unsupported file for "agent document".
    write_file(folder / "data.json", "{\"config\": true}\n");
    std::string many;
    for (int i = 1; i <= 14; ++i) many += "line " + std::to_string(i) + "\n";
    write_file(folder / "long.txt", many);
    return folder;
}

// The sentence is 24 characters with its trailing space, so 42 copies make 1,008 and the resize
// drops the last 8; the text ends in "The deadline is ".
std::string thousand_characters() {
    std::string text;
    while (text.size() < 1000) text += "The deadline is Friday. ";
    text.resize(1000);
    return text;
}

// One command line and its golden. Several rows may name the same golden, which asserts that those
// command lines print exactly the same.
struct DocumentCase {
    const char* golden;
    // "<notes>" stands for the 1,000-character file, "<long>" for one that
    // takes several passes.
    std::vector<std::string> args;
    // Handed to the harness for the fake server; rows that script no reply leave it an empty
    // object.
    Json scenario = Json::object();
};

}  // namespace

TEST(CliDocument, EachSubcommandPrintsItsTranscript) {
    // The three translate rows share one golden: no language, an empty word and words of only
    // blanks must all give the same error. The misspelt "sumarize" appears twice, with an existing
    // and a nonexistent path, and each has its own golden.
    const DocumentCase cases[] = {
        {"document_read", {"document", "read", "<notes>"}},
        {"document_summarize",
         {"--model", "tiny", "document", "summarize", "<notes>"},
         Json{{"reply", Json::array({"  A short", " summary.\n"})}}},
        {"document_summarize_passes", {"--model", "tiny", "document", "summarize", "<long>"}},
        {"document_ask", {"--model", "tiny", "document", "ask", "<notes>", "what", "is", "it"}},
        {"error_document_ask_no_model", {"document", "ask", "<notes>", "what", "is", "it"}},
        {"error_document_ask_no_question", {"--model", "tiny", "document", "ask", "<notes>"}},
        {"error_document_translate_no_language",
         {"--model", "tiny", "document", "translate", "<notes>"}},
        {"error_document_translate_no_language",
         {"--model", "tiny", "document", "translate", "<notes>", ""}},
        {"error_document_translate_no_language",
         {"--model", "tiny", "document", "translate", "<notes>", " ", "\t"}},
        {"error_document_no_path", {"document", "summarize"}},
        {"error_document_alone", {"document"}},
        {"error_document_unknown", {"document", "sumarize", "<notes>"}},
        {"error_document_missing", {"document", "sumarize", "/nonexistent/notes.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        // A fresh harness for each row keeps files, settings and grants of one case out of the
        // next.
        CliHarness harness;
        harness.server = Server::Fake;
        harness.scenario = c.scenario;
        harness.install_tiny();
        const fs::path notes = harness.scratch().path() / "notes.txt";
        write_file(notes, thousand_characters());
        const fs::path long_notes = harness.scratch().path() / "long.txt";
        std::string long_text;
        // Twelve blocks of 1,002 characters give 12,024, long enough to be summarized in several
        // passes.
        for (int i = 0; i < 12; ++i) long_text += thousand_characters() + "\n\n";
        write_file(long_notes, long_text);
        // The table is const, so the placeholders are filled in on a copy. Only a word equal to
        // the whole placeholder is replaced.
        std::vector<std::string> args = c.args;
        for (auto& word : args) {
            if (word == "<notes>") word = notes.string();
            if (word == "<long>") word = long_notes.string();
        }
        const auto run = harness.run(args);
        cli_test::expect_golden(c.golden, mask_varying(cli_test::transcript(run)));
    }
}

TEST(CliDocument, TheQuestionIsTheWordsAfterThePathAndGermanSettingsAskInGerman) {
    CliHarness harness;
    harness.server = Server::Fake;
    harness.install_tiny();
    const fs::path notes = harness.scratch().path() / "notes.txt";
    write_file(notes, thousand_characters());
    // Loads the stored settings before changing the language, so the save leaves the other
    // settings as they were. The hook must be set before the run that is to use it.
    harness.adjust = [](cli::CliContext& context) {
        core::AppSettings settings = storage::load_settings(*context.storage);
        settings.language = core::UiLanguage::De;
        storage::save_settings(*context.storage, settings);
    };
    const auto run = harness.run(
        {"--model", "tiny", "document", "ask", notes.string(), "what", "is", "the", "deadline"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Joins every request the fake server logged, so the checks hold whichever request carried the
    // text. Both searched phrases are plain ASCII without quotes, so JSON escaping cannot alter
    // them.
    std::string sent;
    for (const auto& entry : test_support::fake_journal(harness.fake_server_path()))
        sent += entry.dump();
    // The question was passed as four separate arguments; finding it as one phrase shows they were
    // joined with single spaces.
    EXPECT_NE(sent.find("what is the deadline"), std::string::npos);
    EXPECT_NE(sent.find("Antworte auf Deutsch"), std::string::npos) << sent.substr(0, 2000);
}

TEST(CliAgent, EachSubcommandPrintsItsTranscript) {
    struct AgentCase {
        const char* golden;
        std::vector<std::string> args;
        // When set, the notes folder is granted in a run of its own before the command under test.
        bool granted = false;
        Json scenario = Json::object();
    };
    // Rows that stop after the arguments run with nothing granted, so "agent resolve /etc/passwd"
    // is tried without a grant and "agent read /etc/passwd" with one that does not cover it.
    const AgentCase cases[] = {
        {"agent_grants_empty", {"agent", "grants"}},
        {"agent_grants", {"agent", "grants"}, true},
        {"agent_help", {"agent", "help"}},
        {"agent_revoke_unknown", {"agent", "revoke", "no-such-id"}},
        {"agent_resolve_refused", {"agent", "resolve", "/etc/passwd"}},
        {"agent_resolve_allowed", {"agent", "resolve", "plan.txt"}, true},
        {"agent_search", {"agent", "search", "config"}, true},
        {"agent_search_extensions", {"agent", "search", "config", "txt, .MD"}, true},
        {"agent_list", {"agent", "list"}, true},
        {"agent_read_from", {"agent", "read", "long.txt", "10", "x"}, true},
        {"agent_inspect", {"agent", "inspect", "plan.txt"}, true},
        {"agent_ask_no_model", {"agent", "ask", "which line says again"}, true},
        {"agent_ask_config_guessed", {"agent", "ask", "where is the config loaded"}, true},
        {"agent_ask_first_word_only", {"agent", "ask", "again", "line"}, true},
        {"agent_ask",
         {"--model", "tiny", "agent", "ask", "where is \"loaded in main\""},
         true,
         Json{{"reply", Json::array({"It is loaded", " in main.  "})}}},
        {"error_agent_unknown", {"agent", "--help"}},
        {"error_agent_read_no_path", {"agent", "read"}},
        {"error_agent_allow_empty", {"agent", "allow", ""}},
        {"error_agent_read_outside", {"agent", "read", "/etc/passwd"}, true},
        {"error_agent_read_missing", {"agent", "read", "nosuch.txt"}, true},
        {"error_agent_inspect_missing", {"agent", "inspect", "gone.rs"}, true},
        {"error_agent_document_missing", {"agent", "document", "gone.pdf"}, true},
        {"error_agent_document_unsupported", {"agent", "document", "data.json"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        CliHarness harness;
        harness.server = Server::Fake;
        harness.scenario = c.scenario;
        harness.install_tiny();
        if (c.granted) {
            // Uses the same harness as the command below, because the grant has to persist from
            // one run to the next. Its output is checked here and stays out of the golden.
            const auto allowed = harness.run({"agent", "allow", notes_folder(harness).string()});
            ASSERT_EQ(allowed.status, 0) << allowed.err;
            // The harness has already replaced the scratch path in the output, which leaves
            // mask_varying only grant ids and timings.
            EXPECT_EQ(allowed.out, "granted read-only access to <scratch>/notes\n\n");
        }
        const auto run = harness.run(c.args);
        cli_test::expect_golden(c.golden, mask_varying(cli_test::transcript(run)));
    }
}

TEST(CliAgent, ARevokedGrantIsGoneAndItsFolderNoLongerReadable) {
    CliHarness harness;
    const fs::path folder = notes_folder(harness);
    ASSERT_EQ(harness.run({"agent", "allow", folder.string()}).status, 0);
    ASSERT_EQ(harness.run({"agent", "read", "plan.txt"}).status, 0);
    const auto listed = harness.run({"agent", "grants"});
    // A grants line begins with the id, so with a single grant the text before the first space is
    // the id to revoke.
    const std::string id = listed.out.substr(0, listed.out.find(' '));
    EXPECT_EQ(harness.run({"agent", "revoke", id}).out, id + " is no longer granted\n\n");
    EXPECT_EQ(harness.run({"agent", "grants"}).out,
              "No folder has been granted. Nothing is readable.\n\n");
    // The same command succeeded before the revocation, so the failure comes from the missing
    // grant and not from the file.
    EXPECT_EQ(harness.run({"agent", "read", "plan.txt"}).status, 1);
}

// A document whose reading runs out of time is said to be one, once.
TEST(CliAgent, ADocumentThatTakesTooLongIsATimeOut) {
    CliHarness harness;
    const fs::path folder = notes_folder(harness);
    write_file(folder / "slow.pdf", "%PDF-1.4 stand-in\n");
    const fs::path hang = harness.scratch().path() / "hang.sh";
    // With exec, sleep takes over the shell's process, so ending the worker ends the sleep too and
    // no child lingers for 30 seconds.
    write_file(hang, "#!/bin/sh\nexec sleep 30\n");
    // Without the execute permission the script could not be started, and the test would meet a
    // launch failure in place of a time-out.
    fs::permissions(hang, fs::perms::owner_all);
    documents::pdf::WorkerLaunch launch;
    launch.program = hang.string();
    // One second against a sleep of 30 makes the time-out certain, and gives the singular "1
    // second" in the expected message.
    launch.time_limit = std::chrono::seconds(1);
    // This override is set outside the harness, so it would outlive it; it is cleared right after
    // the run, before the results are checked.
    documents::pdf::set_launch_for_testing(launch);
    ASSERT_EQ(harness.run({"agent", "allow", folder.string()}).status, 0);
    const auto run = harness.run({"agent", "document", "slow.pdf"});
    documents::pdf::set_launch_for_testing(std::nullopt);
    EXPECT_EQ(run.status, 1);
    // Compares the whole error text, so a repeated or additional message fails as well.
    EXPECT_EQ(run.err,
              "error [runtime]: runtime error: reading that file took too long: slow.pdf was "
              "abandoned after 1 second. It may be malformed, or simply too complex.\n");
}

// A file with a second name is left out of a search and counted, in the
// question's output as in the search's.
TEST(CliAgent, FilesWithSeveralNamesAreCountedAsSkipped) {
    CliHarness harness;
    const fs::path folder = notes_folder(harness);
    const fs::path outside = harness.scratch().path() / "outside.txt";
    write_file(outside, "the config of someone else\n");
    // Both names now refer to the same file, so its link count is 2. By its path linked.txt lies
    // inside the granted folder, although its content also belongs to a name outside it.
    fs::create_hard_link(outside, folder / "linked.txt");
    ASSERT_EQ(harness.run({"agent", "allow", folder.string()}).status, 0);
    // The count is 1 because only linked.txt lies in the granted folder; outside.txt sits beside
    // it.
    const std::string skipped =
        "1 file(s) skipped: they have more than one name (hard links), and Sorvanel reads only "
        "files with a single name\n";
    for (const auto& args : {std::vector<std::string>{"agent", "search", "config"},
                             std::vector<std::string>{"agent", "ask", "where is \"again\""}}) {
        const auto run = harness.run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(skipped), std::string::npos) << run.out;
        // The linked file contains "config", so the search would print its line if the file were
        // not skipped.
        EXPECT_EQ(run.out.find("someone else"), std::string::npos) << run.out;
    }
}

// A file or a model can hold terminal controls; none reaches the terminal
// as it is.
TEST(CliConsoleMend, ControlsFromFilesAndAnswersArePrintedVisibly) {
    // OSC 52 is the terminal sequence that sets the clipboard: it opens with ESC and closes with
    // BEL, and both must come out as visible text.
    const std::string osc52 = "\x1b]52;c;SGVsbG8=\x07";
    {
        CliHarness harness;
        harness.server = Server::Fake;
        harness.scenario = Json{{"reply", Json::array({"Sure. " + osc52 + " Done."})}};
        harness.install_tiny();
        ASSERT_EQ(harness.run({"agent", "allow", notes_folder(harness).string()}).status, 0);
        const auto run =
            harness.run({"--model", "tiny", "agent", "ask", "where is the config loaded"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Sure. \\x1b]52;c;SGVsbG8=\\x07 Done."), std::string::npos)
            << run.out;
        // Looks through the whole output, so a raw ESC outside the answer line fails too.
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    }
    {
        CliHarness harness;
        const fs::path folder = harness.scratch().path() / "evil";
        // OSC 0 sets the terminal window's title. The space after \x07 also ends the hex escape in
        // this literal.
        write_file(folder / "title.txt", "title\x1b]0;owned\x07 here\r\n");
        ASSERT_EQ(harness.run({"agent", "allow", folder.string()}).status, 0);
        // Covers three ways file text reaches the output: a granted read, a search hit, and a
        // document read by full path.
        for (const auto& args :
             {std::vector<std::string>{"agent", "read", "title.txt"},
              std::vector<std::string>{"agent", "search", "title"},
              std::vector<std::string>{"document", "read", (folder / "title.txt").string()}}) {
            const auto run = harness.run(args);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("title\\x1b]0;owned\\x07 here"), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
        }
    }
}

// A file name holding a line feed cannot forge a result line of its own:
// names are printed on one line, their controls escaped.
TEST(CliConsoleMend, AFileNameStaysOnItsOwnLine) {
    CliHarness harness;
    const fs::path folder = harness.scratch().path() / "names";
    write_file(folder / "a\nsecrets.txt:1: forged line.txt", "needle here\n");
    ASSERT_EQ(harness.run({"agent", "allow", folder.string()}).status, 0);
    for (const auto& args : {std::vector<std::string>{"agent", "search", "needle"},
                             std::vector<std::string>{"agent", "ask", "where is needle"},
                             std::vector<std::string>{"agent", "list"}}) {
        const auto run = harness.run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("a\\x0asecrets.txt:1: forged line.txt"), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("\nsecrets.txt"), std::string::npos) << run.out;
    }
    // In Escape mode a tab is escaped along with the line feed; the default mode, tested below,
    // lets both through.
    EXPECT_EQ(cli::visible_controls("tab\tand\nfeed", cli::LineFeeds::Escape),
              "tab\\x09and\\x0afeed");
}

TEST(CliConsoleMend, OnlyTabAndLineFeedPassAmongControls) {
    // The NUL row passes a length because a plain C string would end at the NUL. U+009B is a
    // control encoded as C2 9B, and its literal is split so that "31" is not read as more hex
    // digits. A lone 9B is invalid UTF-8 and becomes U+FFFD. The last row holds bytes such as 9F
    // and 80 inside valid characters, which must pass, so the text has to be judged by decoded
    // character and not byte by byte.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain\ttext\n", "plain\ttext\n"},
        {"a\rb", "a\\x0db"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b"
         "31m",
         "csi \\u009b31m"},
        {"lone \x9b byte", "lone \xef\xbf\xbd byte"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x80\x94 ok", "gr\xc3\xbc\xc3\x9f \xe2\x80\x94 ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::visible_controls(c.in), c.out) << c.in;
}

TEST(CliAgentWords, LineNumbersAndExtensionLists) {
    using Word = std::optional<std::string>;
    // A leading plus and leading zeros are accepted; a minus, a leading space or trailing letters
    // make the whole word no number. The last two rows sit on either side of the 64-bit limit: the
    // largest value parses, and one more gives nothing instead of wrapping to 0.
    const struct {
        Word word;
        std::optional<std::uint64_t> number;
    } numbers[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-3", std::nullopt},
        {"x", std::nullopt},
        {"10x", std::nullopt},
        {" 10", std::nullopt},
        {"10", 10},
        {"+7", 7},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : numbers)
        EXPECT_EQ(cli::parse_line_number(c.word), c.number) << c.word.value_or("<none>");

    EXPECT_EQ(cli::extension_list(std::nullopt), std::vector<std::string>{});
    // Entries are split at commas, trimmed, stripped of leading dots and lower-cased, so " .MD"
    // gives "md" and "..Rs " gives "rs"; the empty and the blank entry are dropped.
    EXPECT_EQ(cli::extension_list("txt, .MD,,  ,..Rs "),
              (std::vector<std::string>{"txt", "md", "rs"}));
}
