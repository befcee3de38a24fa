// The pieces of the dialogs and of event delivery that can be checked
// without showing anything.

#include "dialogs.hpp"

#include "event_call.hpp"

#include <gtest/gtest.h>

using namespace sorvanel::shell;

TEST(FileFilter, MatchesItsExtensionsInAnyLetterCase) {
    const auto filter = make_file_filter(
        FileFilter{"Models", {extension_pattern("gguf"), extension_pattern("md")}});
    EXPECT_STREQ(gtk_file_filter_get_name(filter.get()), "Models");
    const std::pair<const char*, bool> names[] = {
        {"a.gguf", true},      {"B.GGUF", true}, {"c.GgUf", true}, {"notes.MD", true},
        {"a.gguf.txt", false}, {"gguf", false},  {"a.ggu", false},
    };
    for (const auto& [name, accepted] : names) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        EXPECT_EQ(gtk_file_filter_filter(filter.get(), &info) != FALSE, accepted) << name;
    }
}

TEST(EventArguments, AreOwnedAndNotFloatingAndCarryTheBatchInOrder) {
    // The web view's call does not sink a floating argument; a floating one
    // would never be released, one per batch.
    const std::string batch = event_batch_json({{"ai://chat", R"({"n":1})"}, {"ai://x", "\"q\""}});
    EXPECT_EQ(batch, R"([["ai://chat","{\"n\":1}"],["ai://x","\"q\""]])");
    const GVariantPtr args = event_arguments(batch);
    ASSERT_TRUE(args);
    EXPECT_FALSE(g_variant_is_floating(args.get()));
    const char* text = nullptr;
    ASSERT_TRUE(g_variant_lookup(args.get(), "batch", "&s", &text));
    EXPECT_EQ(text, batch);
}
