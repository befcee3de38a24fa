#include "sorvanel/core/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace json = sorvanel::core::json;
using json::Json;

TEST(JsonWrite, SinglePrecisionInShortestForm) {
    EXPECT_EQ(json::dump_compact(json::f32(0.95f)), "0.95");
    EXPECT_EQ(json::dump_compact(json::f32(1.0f)), "1.0");
    EXPECT_EQ(json::dump_compact(json::f32(0.1f)), "0.1");
    EXPECT_EQ(json::dump_compact(json::f32(1.1f)), "1.1");
    EXPECT_EQ(json::dump_compact(json::f32(std::numeric_limits<float>::infinity())), "null");
    EXPECT_EQ(json::dump_compact(json::f32(std::numeric_limits<float>::quiet_NaN())), "null");
}

TEST(JsonWrite, KeepsKeyOrderAndPrettyForm) {
    Json j;
    j["zeta"] = 1;
    j["alpha"] = Json::array();
    j["mid"] = "é";
    EXPECT_EQ(json::dump_compact(j), R"({"zeta":1,"alpha":[],"mid":"é"})");
    EXPECT_EQ(json::dump_pretty(j), "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": \"é\"\n}");
}

struct BadJson {
    const char* name;
    const char* text;
    const char* message_start;
};

class StrictJsonRejects : public testing::TestWithParam<BadJson> {};

TEST_P(StrictJsonRejects, WithTheReadersWording) {
    try {
        json::parse_strict(GetParam().text);
        FAIL() << "accepted";
    } catch (const json::JsonError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(GetParam().message_start, 0), 0u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrictJsonRejects,
    testing::Values(
        BadJson{"duplicate", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column"},
        BadJson{"nested_duplicate", "{\"x\":{\"k\":1,\n\"k\":2}}", "duplicate field `k` at line 2"},
        BadJson{"bom", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        BadJson{"empty", "", "EOF while parsing a value at line 1 column 0"},
        BadJson{"trailing", "{} x", "trailing characters at line 1 column"},
        BadJson{"second_value", "1 2", "trailing characters"},
        BadJson{"unterminated", "{\"a\":1", "EOF while parsing an object"},
        BadJson{"bad_utf8", "\"\xFF\"", "invalid unicode code point"},
        BadJson{"garbage", "nope", "expected value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrictJson, TypedReadingUsesTheReadersWordingWithPositions) {
    const auto doc = json::parse_strict(
        "{\n  \"limit\": 1.5,\n  \"neg\": -1,\n  \"big\": 4294967296,\n"
        "  \"max\": 4294967295,\n  \"flag\": \"true\",\n  \"kind\": \"z\"\n}",
        true);
    const json::ObjectReader r(doc);
    const auto message = [&](auto&& f) {
        try {
            f();
        } catch (const json::JsonError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { r.u32("limit"); }),
              "invalid type: floating point `1.5`, expected u32 at line 2 column 14");
    EXPECT_EQ(message([&] { r.u32("neg"); }),
              "invalid value: integer `-1`, expected u32 at line 3 column 11");
    EXPECT_EQ(message([&] {
                  r.u32("big");
              }).rfind("invalid value: integer `4294967296`, expected u32", 0),
              0u);
    EXPECT_EQ(r.u32("max"), 4294967295u);
    EXPECT_EQ(message([&] {
                  r.boolean("flag");
              }).rfind("invalid type: string \"true\", expected a boolean", 0),
              0u);
    EXPECT_EQ(message([&] {
                  r.word("kind", {"a", "b", "c"});
              }).rfind("unknown variant `z`, expected one of `a`, `b`, `c`", 0),
              0u);
    EXPECT_EQ(message([&] { r.string("absent"); }), "missing field `absent` at line 8 column 1");
    EXPECT_FALSE(r.opt_u64("absent").has_value());
}

TEST(StrictJson, AcceptsOrdinaryDocuments) {
    const Json j = json::parse_strict_value(R"( {"a":[1,{"b":null}],"c":"\u00e9"} )");
    EXPECT_EQ(j["c"], "é");
    EXPECT_TRUE(j["a"][1]["b"].is_null());
    // Key order is kept as written.
    EXPECT_EQ(json::dump_compact(json::parse_strict_value(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}
