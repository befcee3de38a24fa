/*
 * Tests the built-in model catalog: its JSON form against a golden file, its read-back through the
 * descriptor reader, lookup by id, and the overrides that test builds offer. The overrides outlast
 * the call that sets them and change the entries built afterwards. Each test that sets one
 * therefore builds what it needs, puts the default back, and only then asserts.
 */
#include "sorvanel/models/catalog.hpp"

#include "model_folder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sorvanel::models::catalog {
namespace {

namespace json = core::json;

// The golden file was checked against the published table of the thirteen
// models once, entry by entry; any change to an entry shows up here.
TEST(BuiltinCatalog, MatchesTheGoldenList) {
    json::Json all = json::Json::array();
    for (const auto& entry : builtin_catalog()) all.push_back(descriptor_to_json(entry));
    EXPECT_EQ(json::dump_pretty(all),
              test_support::read_text(test_support::test_data("golden/catalog.json")));
}

TEST(BuiltinCatalog, HasThirteenDistinctIdsAndReadsBackEqual) {
    const auto entries = builtin_catalog();
    ASSERT_EQ(entries.size(), 13u);
    // The set drops repeated ids, so it ends at 13 only if no two entries share one.
    std::set<std::string> ids;
    for (const auto& entry : entries) {
        ids.insert(entry.id);
        const auto text = json::dump_compact(descriptor_to_json(entry));
        const json::Document doc = json::parse_strict(text);
        EXPECT_EQ(read_descriptor(json::ObjectReader(doc)), entry) << entry.id;
    }
    EXPECT_EQ(ids.size(), 13u);
}

TEST(BuiltinCatalog, EveryCallBuildsAFreshList) {
    auto first = builtin_catalog();
    first[0].name = "changed";
    first.pop_back();
    EXPECT_EQ(builtin_catalog().size(), 13u);
    EXPECT_EQ(builtin_catalog()[0].name, "Gemma 4 E2B");
}

// Lookup neither folds case nor trims: capitals and a single trailing space each make an otherwise
// well-formed id miss.
TEST(FindCatalogEntry, MatchesIdsExactly) {
    EXPECT_FALSE(find_catalog_entry("GEMMA-4-E2B-IT-Q4_K_M"));
    EXPECT_FALSE(find_catalog_entry(""));
    EXPECT_FALSE(find_catalog_entry("gemma-4-e2b-it-q4_k_m "));

    const auto gpt = find_catalog_entry("gpt-oss-20b-mxfp4");
    ASSERT_TRUE(gpt);
    EXPECT_EQ(gpt->quantization, Quantization::Other);
    EXPECT_FALSE(gpt->profile.sampling);
    EXPECT_FALSE(gpt->profile.sampling_thinking);
    EXPECT_EQ(gpt->profile.thinking, ThinkingMode::Always);
}

TEST(HubBase, CanBeReplacedInTestBuildsOnly) {
    EXPECT_EQ(hub_base(), kDefaultHubBase);
    set_hub_base_for_testing("https://127.0.0.1:8443");
    const auto entry = find_catalog_entry("granite-4.2-8b-q4_k_m");
    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // override in place for later tests. The entry already holds the URL built from the replaced
    // base.
    set_hub_base_for_testing("");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry->download_url,
              "https://127.0.0.1:8443/ibm-granite/granite-4.2-8b-GGUF/resolve/"
              "93f3f6a8938ee922b784cf4e5b4203cd3428df8f/granite-4.2-8b-Q4_K_M.gguf");
    EXPECT_EQ(hub_base(), kDefaultHubBase);
}

TEST(HubBase, AStandInFileReplacesOneEntrysSizeAndDigestOnly) {
    const auto pinned = builtin_catalog();
    set_entry_file_for_testing("granite-4.2-8b-q4_k_m", 241'856, std::string(64, 'a'));
    const auto changed = builtin_catalog();
    // Ends the override before any assertion can return early; the last check confirms that the
    // list equals the pinned one again.
    set_entry_file_for_testing("", 0, "");
    ASSERT_EQ(changed.size(), pinned.size());
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        if (pinned[i].id != "granite-4.2-8b-q4_k_m") {
            EXPECT_EQ(changed[i], pinned[i]) << pinned[i].id;
            continue;
        }
        EXPECT_EQ(changed[i].file_size_bytes, 241'856u);
        EXPECT_EQ(changed[i].sha256, std::string(64, 'a'));
        EXPECT_EQ(changed[i].download_url, pinned[i].download_url);
    }
    EXPECT_EQ(builtin_catalog(), pinned);
}

}  // namespace
}  // namespace sorvanel::models::catalog
