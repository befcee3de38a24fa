#include "sorvanel/agent/execute.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include "sorvanel/agent/citation.hpp"
#include "sorvanel/agent/redact.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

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
        {"missing.txt", {}, {}, jail::Refusal::OutsideGrant, ""},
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

TEST(Citation, NamesLinesOrPage) {
    EXPECT_EQ(citation::format_citation("a.rs", 12, 12, std::nullopt), "a.rs:12");
    EXPECT_EQ(citation::format_citation("a.rs", 12, 20, std::nullopt), "a.rs:12-20");
    EXPECT_EQ(citation::format_citation("a.rs", 12, std::nullopt, std::nullopt), "a.rs:12");
    EXPECT_EQ(citation::format_citation("a.pdf", 1, 2, 3), "a.pdf \u2014 page 3");
    EXPECT_EQ(citation::format_citation("a.rs", std::nullopt, std::nullopt, std::nullopt), "a.rs");
}

}  // namespace
}  // namespace sorvanel::agent::execute
