#include "sorvanel/agent/execute.hpp"

#include "sorvanel/agent/citation.hpp"
#include "sorvanel/agent/redact.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <sys/mount.h>
#include <unistd.h>

namespace sorvanel::agent::execute {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchFolder;

search::SearchLimits preview_limits() {
    search::SearchLimits limits;
    limits.max_file_bytes = 8'388'608;
    limits.context_chars = 24'000;
    limits.max_results = 200;
    return limits;
}

class ReadTextFileStep : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(scratch.path()) / "root";
        fs::create_directories(root / "src");
        jail.replace_grants({{"g1", root.string(), "root", true, 1, true}});
        std::string lines;
        for (int i = 1; i <= 1000; ++i) lines += "line " + std::to_string(i) + "\n";
        put("long.txt", lines);
    }

    void put(const std::string& relative, std::string_view bytes) {
        std::ofstream(root / relative, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    jail::Outcome<StepOutput> read(const std::string& path, std::optional<std::uint64_t> from,
                                   std::optional<std::uint64_t> to,
                                   const search::SearchLimits& limits = preview_limits()) {
        return read_text_file(jail, ReadTextFile{from, to, path, std::nullopt}, limits);
    }

    ScratchFolder scratch{"execute"};
    fs::path root;
    jail::Jail jail;
};

TEST_F(ReadTextFileStep, ShowsTheLinesAskedForAndNamesThemInTheSource) {
    struct Range {
        std::optional<std::uint64_t> from, to;
        std::uint64_t first_shown, last_shown, count;  // count 0: nothing shown
    };
    const std::vector<Range> ranges{
        {std::nullopt, std::nullopt, 1, 400, 400},
        {0, std::nullopt, 1, 400, 400},
        {10, std::nullopt, 10, 409, 400},
        {120, 140, 120, 140, 21},
        {10, 5, 10, 10, 0},
        {990, std::nullopt, 990, 1000, 11},
        {2000, std::nullopt, 2000, 2000, 0},
    };
    for (const auto& r : ranges) {
        auto output = read("long.txt", r.from, r.to);
        ASSERT_TRUE(output) << output.error().display();
        const auto& source = output.value().sources.at(0);
        EXPECT_EQ(source.from_line, r.first_shown);
        EXPECT_EQ(source.to_line, r.last_shown);
        EXPECT_EQ(source.grant_id, "g1");
        if (r.count == 0) {
            EXPECT_EQ(output.value().text, "");
        } else {
            EXPECT_TRUE(output.value().text.starts_with(std::to_string(r.first_shown) + ": line " +
                                                        std::to_string(r.first_shown) + "\n") ||
                        r.count == 1);
            EXPECT_TRUE(output.value().text.ends_with(std::to_string(r.last_shown) + ": line " +
                                                      std::to_string(r.last_shown)));
        }
    }
    const auto json = to_json(read((root / "long.txt").string(), 1, 1).value());
    EXPECT_EQ(json.dump(),
              R"({"tool":"read_text_file","text":"1: line 1","sources":[{"grantId":"g1","path":")" +
                  (root / "long.txt").string() +
                  R"(","fromLine":1,"toLine":1,"page":null}],"redacted":false})");
}

TEST_F(ReadTextFileStep, StopsAtTheCharacterBudgetAndCutsALongLineToIt) {
    search::SearchLimits limits = preview_limits();
    limits.context_chars = 20;  // "line 1" .. "line 3" is 18, line 4 reaches it
    auto output = read("long.txt", std::nullopt, std::nullopt, limits);
    ASSERT_TRUE(output);
    EXPECT_EQ(output.value().text, "1: line 1\n2: line 2\n3: line 3\n4: li");
    EXPECT_EQ(output.value().sources[0].to_line, 4u);

    // A file of one 5 MiB line shows the budget's worth of it, not the line.
    put("one-line.txt", std::string(std::size_t{5} * 1024 * 1024, 'x'));
    output = read("one-line.txt", std::nullopt, std::nullopt);
    ASSERT_TRUE(output);
    EXPECT_EQ(output.value().text, "1: " + std::string(24'000, 'x'));
}

TEST_F(ReadTextFileStep, MasksSecretsAndKeyBlocks) {
    put("config.env",
        "HOST=x\nDB_PASSWORD=hunter2\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"
        "-----END RSA PRIVATE KEY-----\nPORT=1\n");
    auto output = read("config.env", 4, std::nullopt);
    ASSERT_TRUE(output);
    const std::string m(redact::mask);
    EXPECT_EQ(output.value().text, "4: " + m + "\n5: " + m + "\n6: PORT=1");
    EXPECT_TRUE(output.value().redacted);
    output = read("config.env", 1, 2);
    EXPECT_EQ(output.value().text, "1: HOST=x\n2: DB_PASSWORD=" + m);
}

TEST_F(ReadTextFileStep, RefusalsAreTheJailsOwn) {
    put("nul.txt", std::string("a\nb\0c\nd\n", 8));
    put("src/main.rs", "fn main() {}\n");
    const std::string big = (root / "big.bin").string();
    {
        std::ofstream(big).put('x');
        ASSERT_EQ(::truncate(big.c_str(), 8'388'609), 0);
    }
    struct Refused {
        std::string path;
        std::optional<std::uint64_t> from, to;
        jail::Refusal refusal;
        std::string display;  // checked when not empty
    };
    const std::vector<Refused> refusals{
        {"src\\main.rs",
         {},
         {},
         jail::Refusal::OutsideGrant,
         "that path is outside every folder you granted"},
        {"../root/long.txt", {}, {}, jail::Refusal::OutsideGrant, ""},
        {"/etc/passwd", {}, {}, jail::Refusal::OutsideGrant, ""},
        {"missing.txt",
         {},
         {},
         jail::Refusal::Missing,
         "that file or folder does not exist in the folders you granted"},
        {"src", {}, {}, jail::Refusal::NotAnOrdinaryFile, ""},
        {"nul.txt", 1, 1, jail::Refusal::NotAnOrdinaryFile, ""},  // the line after the range
        {"big.bin",
         {},
         {},
         jail::Refusal::Unreachable,
         "that path could not be inspected: big.bin is 8388609 bytes, larger than the 8388608 "
         "byte limit"},
    };
    for (const auto& r : refusals) {
        auto output = read(r.path, r.from, r.to);
        ASSERT_FALSE(output) << r.path;
        EXPECT_EQ(output.error().refusal(), r.refusal) << r.path;
        if (!r.display.empty()) {
            EXPECT_EQ(output.error().display(), r.display);
        }
    }
    // The line before the NUL is read when the range ends before it is reached.
    auto first = read("nul.txt", std::nullopt, 0);
    EXPECT_TRUE(first) << first.error().display();
    EXPECT_TRUE(read("src/main.rs", std::nullopt, std::nullopt));
}

class AgentSteps : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(scratch.path());
        first = base / "first";
        second = base / "second";
        fs::create_directories(first / "sub");
        fs::create_directories(second);
        put(first / "b.txt", "bee\n");
        put(first / "a.txt", "ay\n");
        put(second / "c.txt", "see\n");
        jail.replace_grants({{"g1", first.string(), "first", true, 1, true},
                             {"g2", second.string(), "second", true, 2, true}});
    }

    static void put(const fs::path& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    jail::Outcome<StepOutput> run(StepKind kind, const std::string& path,
                                  search::SearchLimits limits = preview_limits()) {
        return run_step(jail, AgentStep{kind, path, std::nullopt, std::nullopt}, limits);
    }

    std::string text_of(StepKind kind, const std::string& path,
                        search::SearchLimits limits = preview_limits()) {
        auto output = run(kind, path, limits);
        EXPECT_TRUE(output) << output.error().display();
        return output ? output.value().text : std::string();
    }

    ScratchFolder scratch{"steps"};
    fs::path base, first, second;
    jail::Jail jail;
};

TEST_F(AgentSteps, ListingEveryGrantOrOneFolder) {
    const std::string all = "a.txt (3 bytes)\nb.txt (4 bytes)\nsub/\nc.txt (4 bytes)";
    for (const std::string path : {"", "   ", "."})
        EXPECT_EQ(text_of(StepKind::ListDirectory, path), all) << "'" << path << "'";
    EXPECT_EQ(text_of(StepKind::ListDirectory, "sub"), "The folder is empty.");
    EXPECT_EQ(text_of(StepKind::ListDirectory, "a.txt"), "The folder is empty.");
    EXPECT_EQ(text_of(StepKind::ListDirectory, second.string()), "c.txt (4 bytes)");

    auto none = preview_limits();
    none.max_results = 0;
    EXPECT_EQ(text_of(StepKind::ListDirectory, "", none), "The folder is empty.");

    // A link counts towards the number of entries but is not shown.
    fs::create_symlink(base / "first/a.txt", second / "link");
    auto one = preview_limits();
    one.max_results = 2;
    EXPECT_EQ(text_of(StepKind::ListDirectory, second.string(), one), "c.txt (4 bytes)");

    jail::Jail empty;
    auto refused = run_step(empty, AgentStep{StepKind::ListDirectory, ".", {}, {}}, one);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().refusal(), jail::Refusal::OutsideGrant);
}

// Sizes come from what the jail reaches: a file with a second name says so,
// and a file bind-mounted over a name is left out, not shown with its size.
TEST_F(AgentSteps, AListingShowsOnlyWhatTheJailReaches) {
    put(second / "twin.txt", "twin");
    fs::create_hard_link(second / "twin.txt", base / "elsewhere.txt");
    EXPECT_EQ(text_of(StepKind::ListDirectory, second.string()),
              "c.txt (4 bytes)\ntwin.txt (more than one name, not read)");

    put(second / "small.txt", "x");
    put(base / "big.txt", std::string(5000, 'b'));
    if (::mount((base / "big.txt").c_str(), (second / "small.txt").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        GTEST_SKIP() << "no right to mount here";
    const std::string listed = text_of(StepKind::ListDirectory, second.string());
    ::umount2((second / "small.txt").c_str(), MNT_DETACH);
    EXPECT_EQ(listed.find("5000"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("small.txt"), std::string::npos) << listed;
}

TEST_F(AgentSteps, StepsThatDoNothingHereAnswerEmpty) {
    for (const auto kind : {StepKind::FindFiles, StepKind::SearchText, StepKind::SummarizeDocument,
                            StepKind::CompareDocuments, StepKind::Answer}) {
        auto output = run(kind, "anything");
        ASSERT_TRUE(output);
        EXPECT_EQ(output.value().tool, tool_name(kind));
        EXPECT_TRUE(output.value().text.empty());
        EXPECT_TRUE(output.value().sources.empty());
    }
    auto backslash = run(StepKind::ReadTextFile, "sub\\a.txt");
    ASSERT_FALSE(backslash);
    EXPECT_EQ(backslash.error().refusal(), jail::Refusal::OutsideGrant);
}

TEST_F(AgentSteps, InspectCodeFindsSymbolLines) {
    put(first / "code.rs",
        "class Invoice\n"
        "export function total()\n"
        "  pub fn main() {\n"
        "// class Foo\n"
        "# def x\n"
        "#[derive(Debug)] struct A\n"
        "const api_key = \"sk-abcdefghijklmnopqrstuv\"; fn f()\n");
    const std::string text = text_of(StepKind::InspectCode, "code.rs");
    EXPECT_EQ(text.substr(0, text.find("\n7: ")),
              "1: [class] class Invoice\n2: [function] export function total()\n"
              "3: [function] pub fn main() {\n6: [struct] #[derive(Debug)] struct A");
    EXPECT_EQ(text.find("sk-abcdefghijklmnopqrstuv"), std::string::npos) << text;

    put(first / "plain.txt", "nothing here\n");
    EXPECT_EQ(text_of(StepKind::InspectCode, "plain.txt"),
              "plain.txt defines nothing Sorvanel recognises as a symbol.");

    // One endless line is read no further than the file size limit.
    put(first / "huge.js", std::string(200'000, 'x'));
    auto small = preview_limits();
    small.max_file_bytes = 1000;
    EXPECT_EQ(text_of(StepKind::InspectCode, "huge.js", small),
              "huge.js defines nothing Sorvanel recognises as a symbol.");
}

// A PDF whose page-by-page read runs out of time is answered as a time-out
// at once: the whole-document read is not waited for a second time.
TEST_F(AgentSteps, APdfReadThatRunsOutOfTimeIsATimeOutAfterOneWait) {
    fs::copy_file(test_support::document_fixture("pages.pdf"), first / "pages.pdf");
    // A worker that notes each start and never answers.
    const fs::path starts = first.parent_path() / "starts.txt";
    const fs::path hang = first.parent_path() / "hang.sh";
    std::ofstream(hang) << "#!/bin/sh\necho started >> '" << starts.string()
                        << "'\nexec sleep 30\n";
    fs::permissions(hang, fs::perms::owner_all);
    documents::pdf::WorkerLaunch launch;
    launch.program = hang.string();
    launch.time_limit = std::chrono::seconds(1);
    documents::pdf::set_launch_for_testing(launch);
    auto output = run(StepKind::ExtractDocumentText, "pages.pdf");
    documents::pdf::set_launch_for_testing(std::nullopt);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().refusal(), jail::Refusal::TimedOut);
    EXPECT_EQ(output.error().code(), "timed_out");
    EXPECT_EQ(output.error().display(),
              "reading that file took too long: pages.pdf was abandoned after 1 second. It may "
              "be malformed, or simply too complex.");
    // The file was waited on once, not once more for the whole document.
    std::ifstream noted(starts);
    std::string all((std::istreambuf_iterator<char>(noted)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "started\n");
}

// A page reading that fails another way late leaves the whole-document
// reading only what is left of the one time limit; running out of it is a
// time-out too, not an unreadable file.
TEST_F(AgentSteps, APdfReadHasOneDeadlineForBothWaysOfReadingIt) {
    fs::copy_file(test_support::document_fixture("pages.pdf"), first / "pages.pdf");
    // Pages: gives up after most of the limit. Whole text: never answers.
    const fs::path starts = first.parent_path() / "starts.txt";
    const fs::path worker = first.parent_path() / "late.sh";
    std::ofstream(worker)
        << "#!/bin/sh\necho \"$2\" >> '" << starts.string()
        << "'\nif [ \"$2\" = pages ]; then sleep 1.5; exit 1; fi\nexec sleep 30\n";
    fs::permissions(worker, fs::perms::owner_all);
    documents::pdf::WorkerLaunch launch;
    launch.program = worker.string();
    launch.time_limit = std::chrono::seconds(3);
    documents::pdf::set_launch_for_testing(launch);
    auto output = run(StepKind::ExtractDocumentText, "pages.pdf");
    documents::pdf::set_launch_for_testing(std::nullopt);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().refusal(), jail::Refusal::TimedOut) << output.error().display();
    EXPECT_NE(output.error().display().find("abandoned after 3 seconds"), std::string::npos)
        << output.error().display();
    std::ifstream noted(starts);
    std::string all((std::istreambuf_iterator<char>(noted)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "pages\ntext\n");
}

TEST_F(AgentSteps, ExtractDocumentTextReadsPagesOrTheWholeDocument) {
    fs::copy_file(test_support::document_fixture("pages.pdf"), first / "pages.pdf");
    auto output = run(StepKind::ExtractDocumentText, "pages.pdf");
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_TRUE(output.value().text.starts_with("[page 1]\nFirst page text\n\n[page 3]\n"))
        << output.value().text;
    ASSERT_EQ(output.value().sources.size(), 2u);
    EXPECT_EQ(output.value().sources[0].page, 1u);
    EXPECT_EQ(output.value().sources[1].page, 3u);

    fs::copy_file(test_support::document_fixture("scanned.pdf"), first / "scanned.pdf");
    auto scan = run(StepKind::ExtractDocumentText, "scanned.pdf");
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().refusal(), jail::Refusal::Unreachable);
    EXPECT_NE(scan.error().detail().find("scanned.pdf has no text layer."), std::string::npos);

    put(first / "notes.md", "# Notes\n\npassword = hunter2secret\n" + std::string(100, 'z'));
    auto limits = preview_limits();
    limits.context_chars = 30;
    auto notes = run(StepKind::ExtractDocumentText, "notes.md", limits);
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes.value().redacted);
    EXPECT_EQ(notes.value().text.find("hunter2secret"), std::string::npos);
    EXPECT_TRUE(notes.value().text.ends_with("\n\u2026 (truncated to fit)"));
    EXPECT_EQ(core::text::char_count(notes.value().text),
              30 + core::text::char_count("\n\u2026 (truncated to fit)"));

    // Through the checked descriptor: a file that is a link is never read.
    fs::create_symlink(base / "first/notes.md", second / "link.md");
    EXPECT_FALSE(run(StepKind::ExtractDocumentText, (second / "link.md").string()));
}

TEST_F(AgentSteps, NameOnlyHitsGetTheirFirstLinesFromTheirOwnGrant) {
    // The same relative path in both grants: each hit is read from its own.
    put(second / "b.txt", "second bee\n");
    std::string many;
    for (int i = 1; i <= 100; ++i) many += "line " + std::to_string(i) + "\n";
    put(first / "many.txt", many);
    const auto hit = [](const std::string& grant, const std::string& path) {
        search::AgentHit h;
        h.grant_id = grant;
        h.relative_path = path;
        return h;
    };
    search::AgentHit matched = hit("g1", "a.txt");
    matched.lines = {{1, "ay", false}};
    std::vector<search::AgentHit> hits{hit("g2", "b.txt"), matched, hit("g1", "many.txt"),
                                       hit("g1", "gone.txt"), hit("g1", "b.txt")};
    collect_fragments(jail, hits, preview_limits());
    EXPECT_EQ(hits[0].lines, (std::vector<search::HitLine>{{1, "second bee", false}}));
    EXPECT_EQ(hits[1].lines, matched.lines);
    ASSERT_EQ(hits[2].lines.size(), 80u);
    EXPECT_EQ(hits[2].lines.back(), (search::HitLine{80, "line 80", false}));
    EXPECT_TRUE(hits[3].lines.empty());  // unreadable: left as it was, and counted
    EXPECT_TRUE(hits[4].lines.empty());  // the fourth name-only hit

    std::vector<search::AgentHit> eleven(11, hit("g1", "a.txt"));
    collect_fragments(jail, eleven, preview_limits());
    for (const auto& h : eleven) EXPECT_TRUE(h.lines.empty());
}

TEST(StepText, TruncateAndRedactLines) {
    EXPECT_EQ(truncate_output("h\u00e9llo", 5), "h\u00e9llo");
    EXPECT_EQ(truncate_output("h\u00e9llo", 2), "h\u00e9\n\u2026 (truncated to fit)");
    EXPECT_EQ(read_lines_redacted("a\npassword = hunter2secret\n"),
              "a\npassword = " + std::string(redact::mask) + "\n");
}

TEST(Citation, NamesLinesOrPage) {
    EXPECT_EQ(citation::format_citation("a.rs", 12, 12, std::nullopt), "a.rs:12");
    EXPECT_EQ(citation::format_citation("a.rs", 12, 20, std::nullopt), "a.rs:12-20");
    EXPECT_EQ(citation::format_citation("a.rs", 12, std::nullopt, std::nullopt), "a.rs:12");
    EXPECT_EQ(citation::format_citation("a.pdf", 1, 2, 3), "a.pdf \u2014 page 3");
    EXPECT_EQ(citation::format_citation("a.rs", std::nullopt, std::nullopt, std::nullopt), "a.rs");
}

}  // namespace
}  // namespace sorvanel::agent::execute
