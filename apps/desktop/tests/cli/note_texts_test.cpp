// The console's sentences for plan, budget, assessment and switch notes are
// the window's English ones: they are compared with the interface's table,
// read from its source, so a sentence changed on one side fails here.

#include "cli/note_texts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace sorvanel;
using namespace sorvanel::desktop;

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Without the variable the path is taken from the working directory, which then has to be the root
// of the source tree.
std::filesystem::path english_source() {
    const char* source = std::getenv("SORVANEL_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "apps/desktop/web/src/i18n/en.ts";
}

// Every text of the table `export const en = { … }` under its dotted key. The
// table is nested objects of double-quoted strings; anything else is a
// failure, so a change of its form cannot pass as an empty table.
Table read_english_table(const std::string& source) {
    Table table;
    const std::string start = "export const en = {";
    std::size_t at = source.find(start);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no `" << start << "` in the English table";
        return table;
    }
    at += start.size();
    std::vector<std::string> path;
    // Moves past white space, line comments and commas, so an entry may or may not end with a
    // comma. A comment is skipped up to its newline, which the next turn takes as white space; one
    // on the last line moves to the end of the text.
    const auto skip_blank = [&] {
        while (at < source.size()) {
            if (source.compare(at, 2, "//") == 0) {
                at = source.find('\n', at);
                if (at == std::string::npos) at = source.size();
            } else if (std::isspace(static_cast<unsigned char>(source[at])) != 0 ||
                       source[at] == ',') {
                ++at;
            } else {
                return;
            }
        }
    };
    // Each turn handles either a closing brace or a name with its value. `path` holds the names of
    // the open tables, so hardware: { budget: { a: "x" } } is stored as "hardware.budget.a". Every
    // way out other than the last closing brace reports a failure.
    while (true) {
        skip_blank();
        if (at >= source.size()) {
            ADD_FAILURE() << "the English table does not end";
            return table;
        }
        if (source[at] == '}') {
            ++at;
            // With no table open, this brace closes the outermost one, and whatever follows it in
            // the source is not read.
            if (path.empty()) return table;
            path.pop_back();
            continue;
        }
        const std::size_t name_start = at;
        while (at < source.size() &&
               (std::isalnum(static_cast<unsigned char>(source[at])) != 0 || source[at] == '_'))
            ++at;
        std::string name = source.substr(name_start, at - name_start);
        skip_blank();
        // A quoted key leaves the name empty, because the scan above stops at the quote, and so it
        // is refused here.
        if (name.empty() || at >= source.size() || source[at] != ':') {
            ADD_FAILURE() << "unexpected text in the English table at offset " << name_start;
            return table;
        }
        ++at;
        skip_blank();
        if (at < source.size() && source[at] == '{') {
            ++at;
            path.push_back(std::move(name));
            continue;
        }
        if (at >= source.size() || source[at] != '"') {
            ADD_FAILURE() << "a value that is no text or table at offset " << at;
            return table;
        }
        std::string text;
        // A backslash takes the next character with it, so an escaped quote does not end the text.
        // An escaped n becomes a newline; other escaped characters stand for themselves.
        for (++at; at < source.size() && source[at] != '"'; ++at) {
            if (source[at] == '\\' && at + 1 < source.size()) {
                ++at;
                text += source[at] == 'n' ? '\n' : source[at];
            } else {
                text += source[at];
            }
        }
        ++at;
        std::string key;
        for (const auto& part : path) key += part + ".";
        // Assignment means that a key found twice keeps its later text.
        table[key + name] = std::move(text);
    }
}

// The source is read once, on the first call, and the tests share the result. A file that cannot
// be read is therefore reported in the test that asks first.
const Table& english_table() {
    static const Table table = [] {
        std::ifstream in(english_source(), std::ios::binary);
        EXPECT_TRUE(in) << "cannot read " << english_source();
        std::stringstream text;
        text << in.rdbuf();
        return read_english_table(text.str());
    }();
    return table;
}

}  // namespace

TEST(NoteTexts, EachIsTheWindowsEnglishTextForItsKey) {
    const Table& english = english_table();
    // A table cut short would still be a valid map, so its size is checked before the lookups rely
    // on it.
    ASSERT_GT(english.size(), 500U);
    for (const auto& [key, text] : cli::note_texts()) {
        const auto found = english.find(key);
        ASSERT_NE(found, english.end()) << key << " is not in the window's table";
        EXPECT_EQ(text, found->second) << key;
    }
}

TEST(NoteTexts, EveryNoteOfTheBackendsFamiliesHasItsText) {
    // The window's table holds each key these families can carry, so the
    // console has a sentence for the same ones.
    std::set<std::string> console;
    for (const auto& [key, text] : cli::note_texts()) console.emplace(key);
    for (const std::string prefix :
         {"hardware.budget.", "runtime.note.", "models.reason.", "models.why."}) {
        std::set<std::string> window;
        for (const auto& [key, text] : english_table())
            if (key.starts_with(prefix)) window.insert(key);
        std::set<std::string> ours;
        for (const auto& key : console)
            if (key.starts_with(prefix)) ours.insert(key);
        // Two empty sets would compare equal, so a prefix that no longer matches anything has to
        // fail here first.
        EXPECT_FALSE(window.empty()) << prefix;
        // Equality checks both directions: a key missing from the console and one the window does
        // not have.
        EXPECT_EQ(ours, window) << prefix;
    }
    EXPECT_EQ(cli::note_text("models.reason.model_unknown"),
              "This model's memory requirement is not documented.");
    // A key without a sentence comes back unchanged, so a new note is still printed in some form.
    EXPECT_EQ(cli::note_text("hardware.budget.not_yet_named"), "hardware.budget.not_yet_named");
}

TEST(NoteTexts, SwitchNotesFillTheirFiguresAsTheWindowDoes) {
    llama::runtime::SwitchPlan plan;
    plan.from_model_id = "tiny";
    plan.to_model_id = "tiny2";
    // 512 shifted left by 20 is 536,870,912 bytes and is expected as "512 MB", so a megabyte here
    // is 2^20 bytes.
    plan.recoverable_bytes = 512ULL << 20;
    plan.required_bytes = 320ULL << 20;
    plan.generations_in_flight = 1;
    const struct {
        const char* note;
        std::uint64_t in_flight;
        std::string sentence;
    } cases[] = {
        {"runtime.switch.will_stop_current", 1,
         "Sorvanel runs one model at a time, so tiny has to stop before tiny2 can start."},
        {"runtime.switch.needs_the_memory_back", 1,
         "Stopping it returns 512 MB. tiny2 needs about 320 MB."},
        {"runtime.switch.generation_in_flight", 1,
         "This interrupts 1 reply still being generated. Nothing already written is lost."},
        {"runtime.switch.generation_in_flight", 3,
         "This interrupts 3 replies still being generated. Nothing already written is lost."},
        {"runtime.switch.will_not_fit", 1,
         "Even with that memory back, this may not fit. Sorvanel will stop the current model, "
         "try, and bring back a clear message if it fails."},
        {"runtime.switch.already_loaded", 1, "tiny2 is the model running now."},
        {"runtime.switch.not_yet_named", 1, "runtime.switch.not_yet_named"},
    };
    for (const auto& c : cases) {
        // The plan is shared by the cases and only this count changes: 1 has to give "1 reply" and
        // 3 "3 replies". An unknown note comes back as its own name.
        plan.generations_in_flight = c.in_flight;
        EXPECT_EQ(cli::switch_note_text(plan, c.note), c.sentence) << c.note;
    }
    // Only the switch sentences have figures to fill; the others are printed
    // as they stand, so a placeholder there would reach the terminal.
    for (const auto& [key, text] : cli::note_texts())
        if (!key.starts_with("models.switch.")) {
            // The sentences left out by the prefix are kept under models.switch., whereas the
            // notes passed in above start with runtime.switch.
            EXPECT_EQ(std::string(text).find("{{"), std::string::npos) << key;
        }
}
