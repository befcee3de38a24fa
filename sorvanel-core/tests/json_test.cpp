/*
 * Pins down how JSON is written and how strictly it is read. Text goes through parse_strict into a
 * document that holds the value tree and, when asked, the line and column of each value; an
 * ObjectReader then takes typed fields from it and throws JsonError on a bad one. Syntax faults
 * surface while parsing, whereas type, range and missing-field faults surface at the read. Most
 * checks compare message text, so wording and positions are part of the contract.
 */
#include "sorvanel/core/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace json = sorvanel::core::json;
using json::Json;

TEST(JsonWrite, SinglePrecisionInShortestForm) {
    // The float nearest 0.95, widened to double, would print as 0.949999988079071; the shortest
    // text that still names the same float is wanted instead.
    EXPECT_EQ(json::dump_compact(json::f32(0.95f)), "0.95");
    EXPECT_EQ(json::dump_compact(json::f32(1.0f)), "1.0");
    EXPECT_EQ(json::dump_compact(json::f32(0.1f)), "0.1");
    EXPECT_EQ(json::dump_compact(json::f32(1.1f)), "1.1");
    // JSON has no spelling for infinity or NaN, so both become null.
    EXPECT_EQ(json::dump_compact(json::f32(std::numeric_limits<float>::infinity())), "null");
    EXPECT_EQ(json::dump_compact(json::f32(std::numeric_limits<float>::quiet_NaN())), "null");
}

TEST(JsonWrite, KeepsKeyOrderAndPrettyForm) {
    Json j;
    j["zeta"] = 1;
    j["alpha"] = Json::array();
    j["mid"] = "é";
    // Sorted keys would put alpha first; insertion order must survive, and é is written as itself
    // rather than as an escape.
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
        // rfind with start 0 can match only at the front, so this is a prefix test; a table row
        // may leave out the column or the tail of the message.
        EXPECT_EQ(std::string(e.what()).rfind(GetParam().message_start, 0), 0u) << e.what();
    }
}

// Columns count from 1 and point at the character that cannot continue the text. In "[1e400, x]"
// the x is the ninth character, and in "[1e400, 1e]" the bracket after the unfinished exponent is
// the eleventh. Both rows show that an oversized number earlier in the text does not hide the
// syntax fault behind it.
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
        BadJson{"garbage", "nope", "expected value"},
        BadJson{"overflow_beside_fault", "[1e400, x]", "expected value at line 1 column 9"},
        BadJson{"malformed_big_number", "[1e400, 1e]", "expected value at line 1 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrictJson, TypedReadingUsesTheReadersWordingWithPositions) {
    const auto doc = json::parse_strict(
        "{\n  \"limit\": 1.5,\n  \"neg\": -1,\n  \"big\": 4294967296,\n"
        "  \"max\": 4294967295,\n  \"flag\": \"true\",\n  \"kind\": \"z\"\n}",
        true);
    const json::ObjectReader r(doc);
    // Turns a throw into its text, and a normal return into "no error", so that both outcomes can
    // be compared as strings.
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
    // An absent field has no position of its own, so the error gives the closing brace of the
    // object. The optional read below returns empty instead of throwing.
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

// The message of the JsonError `f` throws, or "no error".
template <class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const json::JsonError& e) {
        return e.what();
    }
    return "no error";
}

TEST(StrictJson, ANulByteDoesNotEndTheText) {
    using namespace std::string_literals;
    const json::ParseOptions everything{true, json::RepeatedKeys::KeepLast};
    // The s suffix keeps the NUL inside the string; a plain literal read as a C string would stop
    // there and look valid. The object takes 16 characters, so the NUL sits at column 17.
    EXPECT_EQ(error_text([&] { json::parse_strict("{\"theme\":\"dark\"}\0"s, everything); }),
              "trailing characters at line 1 column 17");
    EXPECT_EQ(error_text([] { json::parse_strict("{}\n \0 not json"s); }),
              "trailing characters at line 2 column 2");
    EXPECT_EQ(error_text([] { json::parse_strict("[1,\0 2]"s); }),
              "expected value at line 1 column 4");
    EXPECT_NE(error_text([] { json::parse_strict("\"a\0b\""s); }), "no error");
    EXPECT_NE(error_text([] { json::parse_strict("\0"s); }), "no error");
}

TEST(StrictJson, NestingDeeperThanTheLimitIsRefusedWhateverIsTracked) {
    // With no value inside the innermost pair, the object form is malformed, but the depth limit
    // is hit first.
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    for (const json::ParseOptions& options :
         {json::ParseOptions{}, json::ParseOptions{true, json::RepeatedKeys::KeepLast}}) {
        EXPECT_NO_THROW(json::parse_strict(nested(json::kMaxDepth, "[", "]"), options));
        // kMaxDepth is 128, so the 129th opening is refused on the spot. Each bracket is one
        // character, giving column 129; each object opening is five, giving 128 * 5 + 1 = 641.
        EXPECT_EQ(
            error_text([&] { json::parse_strict(nested(json::kMaxDepth + 1, "[", "]"), options); }),
            "recursion limit exceeded at line 1 column 129");
        EXPECT_EQ(error_text([&] {
                      json::parse_strict(nested(json::kMaxDepth + 1, "{\"a\":", "}"), options);
                  }),
                  "recursion limit exceeded at line 1 column 641");
        // Far deeper than any stack would survive copying.
        EXPECT_EQ(error_text([&] {
                      json::parse_strict(nested(100'000, "{\"k\":[", "]}"), options);
                  }).rfind("recursion limit exceeded", 0),
                  0u);
    }
}

TEST(StrictJson, PositionsAreFoundByPointerAtEveryDepthAndKey) {
    // A long key above many values: each value's position must not carry a copy of it.
    const std::string key(100'000, 'k');
    std::string text = "{\"" + key + "\":[";
    for (int i = 0; i < 10'000; ++i) text += i == 0 ? "[0]" : ",[0]";
    text += "],\n\"a/b~c\":{\"x\":[true,\n  \"y\"]}}";
    const auto doc =
        json::parse_strict(text, json::ParseOptions{true, json::RepeatedKeys::KeepLast});
    ASSERT_TRUE(doc.position_of("/" + key + "/9999/0"));
    // find gives the zero-based index of the bracket after the last 0, which equals the one-based
    // column of that 0.
    EXPECT_EQ(doc.position_of("/" + key + "/9999/0")->column, text.find("]],"));
    EXPECT_EQ(doc.where("/a~1b~0c/x/1"), " at line 3 column 5");
    EXPECT_EQ(doc.where("/a~1b~0c/x"), " at line 3 column 6");
    EXPECT_EQ(doc.where(""), " at line 3 column 8");
    // An index past the end, a non-numeric index, an unknown key, a missing leading slash and a
    // bad escape each give empty text, not an exception.
    for (const char* absent : {"/a~1b~0c/x/2", "/a~1b~0c/x/01x", "/nope", "x", "/a~2"})
        EXPECT_EQ(doc.where(absent), "") << absent;
    // An object reader made from a pointer that leads nowhere is a JsonError too.
    EXPECT_EQ(error_text([&] { const json::ObjectReader nowhere(doc, "/nope"); }),
              "no value at `/nope`");
}

TEST(StrictJson, ANumberBeyondADoubleIsRefusedOnlyWhereItIsRead) {
    // 400 nines exceed the largest double, about 1.8e308, just as 1e400 does.
    const std::string long_integer(400, '9');
    const std::string text =
        "{\"skip\":[1e400,{\"deep\":-2E+999}],\"s\":\"1e400\",\n\"big\":" + long_integer +
        ",\"keep\":7,\"tiny\":1e-400,\"f\":1e400}";
    const auto doc = json::parse_strict(text, true);
    const json::ObjectReader r(doc);
    EXPECT_EQ(r.u32("keep"), 7u);
    // Digits inside a string are not a number and must come through untouched.
    EXPECT_EQ(r.string("s"), "1e400");
    // Underflow is no error: 1e-400 reads as zero.
    EXPECT_EQ(r.f64("tiny"), 0.0);
    EXPECT_TRUE(json::out_of_range(doc.root()["skip"][1]["deep"]));
    // The sign survives although the magnitude does not fit.
    EXPECT_LT(doc.root()["skip"][1]["deep"].get<double>(), 0.0);
    EXPECT_EQ(error_text([&] { r.f64("f"); }),
              "number out of range at line 2 column " +
                  std::to_string(text.size() - 2 - text.rfind('\n')));
    EXPECT_EQ(error_text([&] { r.u64("big"); }),
              "number out of range at line 2 column " + std::to_string(6 + long_integer.size()));
    // The range fault is reported ahead of the type mismatch, even when a string is asked for.
    EXPECT_EQ(error_text([&] { r.string("f"); }).rfind("number out of range", 0), 0u);
    EXPECT_EQ(error_text([&] { r.f32("f"); }).rfind("number out of range", 0), 0u);
    // Numbers that follow a blanked one keep their own values and positions.
    EXPECT_EQ(doc.where("/keep"),
              " at line 2 column " + std::to_string(text.find("7,") + 1 - text.find('\n') - 1));
}

TEST(StrictJson, AReaderRefusesARepeatOfAKeyItReadsAndSkipsTheRest) {
    // KeepLast lets repeats through the parser and leaves the refusal to whoever reads the key; b
    // is still readable although x is repeated beside it.
    const auto doc = json::parse_strict(R"({"a":{"k":1,"k":2,"u":0,"u":1},"b":3,"x":1,"x":2})",
                                        json::ParseOptions{true, json::RepeatedKeys::KeepLast});
    const json::ObjectReader r(doc);
    EXPECT_EQ(r.u32("b"), 3u);
    EXPECT_EQ(error_text([&] { r.u32("x"); }), "duplicate field `x`");
    const json::ObjectReader a = r.object("a");
    EXPECT_EQ(error_text([&] { a.has("k"); }), "duplicate field `k`");
    // Only the listed names are looked up, so the repeated k is not reported here. The next check
    // looks at the root's own keys and ignores the repeats inside a.
    EXPECT_EQ(doc.repeated_field("/a", {"z", "u"}), "u");
    EXPECT_EQ(doc.repeated_field("", {"a", "b"}), std::nullopt);
    // The last of the repeats stands, in the first one's place.
    EXPECT_EQ(json::dump_compact(doc.root()), R"({"a":{"k":2,"u":1},"b":3,"x":2})");
}
