#include "sorvanel/agent/search.hpp"

#include "sorvanel/agent/redact.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace sorvanel::agent::search {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchFolder;

SearchLimits wide_limits() {
    SearchLimits limits;
    limits.max_depth = 64;
    limits.max_entries = 500'000;
    limits.max_file_bytes = 1'048'576;
    limits.max_total_bytes = 1'073'741'824;
    limits.max_results = 2000;
    limits.time_budget_ms = 300'000;
    limits.context_chars = 24'000;
    limits.per_file_count = 8;
    return limits;
}

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(scratch.path()) / "root";
        fs::create_directories(root);
        jail.replace_grants({{"g1", root.string(), "root", true, 1, true}});
    }

    void put(const std::string& relative, std::string_view bytes) {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    SearchOutcome run(const SearchQuery& query, const SearchLimits& limits,
                      const CancelCheck& cancel = {}) {
        return walk(jail, jail.generation(), query, limits, cancel);
    }

    static std::set<std::string> paths(const SearchOutcome& outcome) {
        std::set<std::string> found;
        for (const auto& hit : outcome.hits) found.insert(hit.relative_path);
        return found;
    }

    ScratchFolder scratch{"search"};
    fs::path root;
    jail::Jail jail;
};

TEST_F(Search, SkipsNoisyFoldersLinksAndWhatCannotBeNamedBack) {
    put("a.txt", "x");
    put("node_modules/x.txt", "x");
    put("sub/node_modules/x.txt", "x");
    put("Node_Modules/y.txt", "x");
    put(".DS_Store", "x");
    put("sub/one.txt", "x");
    put("sub/deep/two.txt", "x");
    put("bad\xff.txt", "x");
    put("back\\slash.txt", "x");
    put("new\nline.txt", "x");
    fs::create_symlink(root / "a.txt", root / "file_link");
    fs::create_symlink(root / "sub", root / "dir_link");

    SearchLimits limits = wide_limits();
    limits.max_depth = 1;
    const auto outcome = run(SearchQuery{}, limits);
    EXPECT_EQ(paths(outcome), (std::set<std::string>{"a.txt", "Node_Modules/y.txt", ".DS_Store",
                                                     "sub/one.txt", "new\nline.txt"}));
    EXPECT_EQ(outcome.files_examined, 5u);
    EXPECT_EQ(outcome.stopped_because, SearchStopReason::Finished);

    limits.include_noisy = true;
    limits.max_depth = 0;  // counts as 1
    EXPECT_TRUE(paths(run(SearchQuery{}, limits)).contains("node_modules/x.txt"));
}

TEST_F(Search, ContentHitsAreWindowedMaskedAndCapped) {
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "needle " + std::to_string(i) + "\n";
    put("sixty.txt", sixty);
    put("thrice.txt", "one\nneedle needle NEEDLE\n");
    put("secret.env", "API_KEY=needle123\n");
    put("key.pem", "-----BEGIN PRIVATE KEY-----\nneedleAAAA\n-----END PRIVATE KEY-----\nneedle\n");
    put("binary.bin", std::string("needle\0", 7));
    put("large.txt", "needle\n" + std::string(2048, 'x'));
    put("crlf.txt", "a needle\r\n");
    put("none.txt", "nothing\n");

    SearchLimits limits = wide_limits();
    limits.max_file_bytes = 1024;
    SearchQuery query;
    query.content = "Needle";
    const auto outcome = run(query, limits);
    EXPECT_EQ(paths(outcome), (std::set<std::string>{"sixty.txt", "thrice.txt", "secret.env",
                                                     "key.pem", "crlf.txt"}));
    for (const auto& hit : outcome.hits) {
        if (hit.name == "sixty.txt") {
            ASSERT_EQ(hit.lines.size(), 50u);
            EXPECT_EQ(hit.lines.back().line, 50u);
        } else if (hit.name == "thrice.txt") {
            EXPECT_EQ(hit.lines, (std::vector<HitLine>{{2, "needle needle NEEDLE", false}}));
        } else if (hit.name == "secret.env") {
            EXPECT_EQ(hit.lines,
                      (std::vector<HitLine>{{1, "API_KEY=" + std::string(redact::mask), true}}));
        } else if (hit.name == "key.pem") {
            EXPECT_EQ(hit.lines, (std::vector<HitLine>{{2, std::string(redact::mask), true},
                                                       {4, "needle", false}}));
        } else if (hit.name == "crlf.txt") {
            EXPECT_EQ(hit.lines, (std::vector<HitLine>{{1, "a needle", false}}));
            EXPECT_EQ(hit.extension, "txt");
            EXPECT_EQ(hit.size_bytes, 10u);
        }
    }
    // The binary file and the large one are still found by name.
    EXPECT_TRUE(paths(run(SearchQuery{}, limits)).contains("binary.bin"));
    EXPECT_TRUE(paths(run(SearchQuery{}, limits)).contains("large.txt"));

    query.case_sensitive = true;
    EXPECT_TRUE(run(query, limits).hits.empty());
}

// Plain ASCII lines are compared without a decoded copy; whatever the line
// holds, the answer must be the one the full lower-casing gives.
TEST_F(Search, AsciiAndOtherLinesMatchAlikeWithAndWithoutCase) {
    put("mixed.txt",
        "nothing here\n"            // 1
        "The NeEdLe in ASCII\n"     // 2
        "\xc3\x84RGER mit Nadel\n"  // 3: ÄRGER
        "\xe2\x84\xaa"
        "elvin\n"              // 4: KELVIN SIGN, lower-cased to k
        "needle\xff broken\n"  // 5: invalid UTF-8
        "NEEDLE\r\n");         // 6
    const struct {
        const char* term;
        bool case_sensitive;
        std::vector<std::uint64_t> lines;
    } cases[] = {
        {"needle", false, {2, 5, 6}}, {"needle", true, {5}},  {"NEEDLE", true, {6}},
        {"\xc3\xa4rger", false, {3}},  // ärger
        {"\xc3\xa4rger", true, {}},   {"kelvin", false, {4}}, {"n", false, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SearchQuery query;
        query.content = c.term;
        query.case_sensitive = c.case_sensitive;
        const auto outcome = run(query, wide_limits());
        std::vector<std::uint64_t> lines;
        for (const auto& hit : outcome.hits)
            for (const auto& line : hit.lines) lines.push_back(line.line);
        EXPECT_EQ(lines, c.lines) << c.term << (c.case_sensitive ? " (case)" : "");
    }
}

// The key name standing far before the term still hides its value: the
// whole line is masked before the window around the term is cut.
TEST_F(Search, ALongSecretLineIsMaskedBeforeItsWindowIsCut) {
    put("long.yml", "client_secret: " + std::string(600, 'Q') + "needle TAILSECRET\n");
    SearchQuery query;
    query.content = "needle";
    const auto outcome = run(query, wide_limits());
    ASSERT_EQ(outcome.hits.size(), 1u);
    ASSERT_EQ(outcome.hits[0].lines.size(), 1u);
    EXPECT_EQ(outcome.hits[0].lines[0],
              (HitLine{1, "client_secret: " + std::string(redact::mask), true}));
}

// A file with a second name is left out and counted; a file bind-mounted
// over a name in the grant is left out, not shown with the other file's size.
TEST_F(Search, FilesTheJailRefusesAreLeftOutAndHardLinksCounted) {
    put("a.txt", "needle\n");
    put("twin.txt", "needle\n");
    fs::create_hard_link(root / "twin.txt", scratch.path() / "elsewhere.txt");
    SearchQuery by_name;
    by_name.name_contains = ".txt";
    SearchQuery by_content;
    by_content.content = "needle";
    for (const auto& query : {by_name, by_content}) {
        const auto outcome = run(query, wide_limits());
        EXPECT_EQ(paths(outcome), (std::set<std::string>{"a.txt"}));
        EXPECT_EQ(outcome.skipped_several_names, 1u);
    }

    put("small.txt", "x");
    const fs::path big = scratch.path() / "big.txt";
    std::ofstream(big) << std::string(5000, 'b');
    if (::mount(big.c_str(), (root / "small.txt").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no right to mount here";
    const auto outcome = run(by_name, wide_limits());
    ::umount2((root / "small.txt").c_str(), MNT_DETACH);
    EXPECT_FALSE(paths(outcome).contains("small.txt"));
    for (const auto& hit : outcome.hits) EXPECT_NE(hit.size_bytes, 5000u) << hit.relative_path;
}

TEST(WindowLine, ShowsFourHundredCharactersAroundTheMatch) {
    std::string line;
    for (int i = 0; i < 1000; ++i) line += static_cast<char>('a' + i % 26);
    const std::string ellipsis = "\u2026";
    EXPECT_EQ(window_line(line, 500), ellipsis + line.substr(300, 400) + ellipsis);
    EXPECT_EQ(window_line(line, 100), line.substr(0, 400) + ellipsis);
    EXPECT_EQ(window_line(line, 200), line.substr(0, 400) + ellipsis);
    EXPECT_EQ(window_line(line, 900), ellipsis + line.substr(700, 300));
    EXPECT_EQ(window_line(line.substr(0, 400), 399), line.substr(0, 400));
    // Characters, not bytes: a line of 500 two-byte letters.
    std::string wide;
    for (int i = 0; i < 500; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(window_line(wide, 0), wide.substr(0, 800) + ellipsis);
}

TEST_F(Search, StopsAtTheFirstLimitAndSaysWhy) {
    for (int i = 0; i < 5; ++i) put("m" + std::to_string(i) + ".txt", "match\n");
    SearchQuery query;
    query.content = "match";

    SearchLimits limits = wide_limits();
    limits.max_results = 3;
    auto outcome = run(query, limits);
    EXPECT_EQ(outcome.hits.size(), 3u);
    EXPECT_EQ(outcome.stopped_because, SearchStopReason::HitResultLimit);

    // A limit reached by the very last entry is not reported.
    limits.max_results = 5;
    EXPECT_EQ(run(query, limits).stopped_because, SearchStopReason::Finished);

    for (int i = 0; i < 10; ++i) put("f" + std::to_string(i) + ".txt", "x\n");
    limits = wide_limits();
    limits.max_entries = 10;
    outcome = run(SearchQuery{}, limits);
    EXPECT_EQ(outcome.files_examined, 10u);
    EXPECT_EQ(outcome.stopped_because, SearchStopReason::HitFileLimit);

    limits = wide_limits();
    // Two, so that some entry always follows the first one read.
    put("big1.txt", std::string(70'000, 'x') + "\n");
    put("big2.txt", std::string(70'000, 'x') + "\n");
    limits.max_file_bytes = 100'000;
    limits.max_total_bytes = 0;  // clamped to 65,536
    query.content = "zzz";
    EXPECT_EQ(run(query, limits).stopped_because, SearchStopReason::HitByteLimit);

    EXPECT_EQ(run(query, wide_limits(), [] { return true; }).stopped_because,
              SearchStopReason::Cancelled);
    EXPECT_EQ(walk(jail, jail.generation() - 1, query, wide_limits(), {}).stopped_because,
              SearchStopReason::AccessRevoked);

    jail::Jail empty;
    const auto nothing = walk(empty, empty.generation(), query, wide_limits(), {});
    EXPECT_EQ(nothing.stopped_because, SearchStopReason::Finished);
    EXPECT_TRUE(nothing.hits.empty());
    EXPECT_EQ(nothing.files_examined, 0u);
}

TEST_F(Search, AReloadOnAnotherThreadRevokesTheWalk) {
    for (int i = 0; i < 50; ++i) put("f" + std::to_string(i) + ".txt", "x\n");
    int calls = 0;
    const auto outcome = run(SearchQuery{}, wide_limits(), [&] {
        if (++calls == 10) std::thread([&] { jail.replace_grants({}); }).join();
        return false;
    });
    EXPECT_EQ(outcome.stopped_because, SearchStopReason::AccessRevoked);
    EXPECT_FALSE(outcome.hits.empty());
}

TEST_F(Search, AGuessedTermThatMatchesNoContentIsLookedForInNames) {
    put("invoices-2024.pdf", "%PDF binary-ish\n");
    put("notes.txt", "nothing here\n");
    SearchQuery query;
    query.content = "invoices";

    const auto guessed = search(jail, jail.generation(), query, false, wide_limits(), {});
    ASSERT_EQ(guessed.hits.size(), 1u);
    EXPECT_EQ(guessed.hits[0].name, "invoices-2024.pdf");
    EXPECT_TRUE(guessed.hits[0].lines.empty());
    EXPECT_EQ(guessed.files_examined, 4u);  // both walks
    EXPECT_GT(guessed.bytes_read, 0u);

    EXPECT_TRUE(search(jail, jail.generation(), query, true, wide_limits(), {}).hits.empty());
}

TEST_F(Search, DatesComeFromTheFileAndTimesBefore1970AreNone) {
    put("old.txt", "x");
    put("new.txt", "x");
    const timespec old_times[2] = {{-86'400, 0}, {-86'400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "old.txt").c_str(), old_times, 0), 0);
    const timespec new_times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "new.txt").c_str(), new_times, 0), 0);

    auto all = run(SearchQuery{}, wide_limits());
    for (const auto& hit : all.hits) {
        if (hit.name == "old.txt") {
            EXPECT_EQ(to_json(hit)["modifiedAt"], nullptr);
        } else {
            EXPECT_EQ(hit.modified_at, 1'700'000'000);
        }
    }
    SearchQuery after;
    after.modified_after = 0;
    EXPECT_EQ(paths(run(after, wide_limits())), std::set<std::string>{"new.txt"});
    SearchQuery before;
    before.modified_before = 1'800'000'000;
    EXPECT_EQ(paths(run(before, wide_limits())), std::set<std::string>{"new.txt"});
    before.modified_before = 1'600'000'000;
    EXPECT_TRUE(run(before, wide_limits()).hits.empty());
}

TEST_F(Search, NameAndExtensionFilters) {
    put("Report.Final.PDF", "x");
    put(".bashrc", "x");
    put("plain", "x");
    SearchQuery query;
    query.extensions = {"pdf"};
    EXPECT_EQ(paths(run(query, wide_limits())), std::set<std::string>{"Report.Final.PDF"});
    query = {};
    query.name_contains = "FINAL";
    EXPECT_EQ(paths(run(query, wide_limits())), std::set<std::string>{"Report.Final.PDF"});
    query = {};
    query.extensions = {""};
    EXPECT_EQ(paths(run(query, wide_limits())), (std::set<std::string>{".bashrc", "plain"}));

    query = {};
    query.name_contains = "report";
    const auto json = to_json(run(query, wide_limits()).hits.at(0));
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"grantId", "relativePath", "name", "extension",
                                              "sizeBytes", "modifiedAt", "lines"}));
    EXPECT_EQ(json["extension"], "pdf");
}

}  // namespace
}  // namespace sorvanel::agent::search
