/*
 * Tests how model descriptors, sampling settings and verify outcomes turn into JSON, and how
 * descriptors are read back. The writing tests compare exact text, so they fix member order and
 * number format as well as values. The reading tests go through small helpers that parse a text
 * strictly and return either the descriptor or the error message. A table of malformed inputs then
 * pins the start of the message for each fault.
 */
#include "sorvanel/models/descriptor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace sorvanel::models {
namespace {

namespace json = core::json;

// Both strict parsing and descriptor reading may throw from here; read_failure relies on that to
// catch faults of either stage.
ModelDescriptor read_text(std::string_view text) {
    const json::Document doc = json::parse_strict(text);
    return read_descriptor(json::ObjectReader(doc));
}

// Returns the message of the JsonError that reading throws. Other exception types pass through and
// fail the test.
std::string read_failure(std::string_view text) {
    try {
        (void)read_text(text);
    } catch (const json::JsonError& error) {
        return error.what();
    }
    // ADD_FAILURE records the failure without returning, so it can be used in a function that
    // returns a value; the empty result then reaches the caller.
    ADD_FAILURE() << "reading did not fail: " << text;
    return {};
}

// Puts the member text between a valid set of required members and the closing brace. The text
// must not be empty or end in a comma, but may hold several members separated by commas. For
// example, "languages":null gives
// {"id":"m","name":"M","quantization":"q8_0","source":"link","languages":null}.
std::string with_member(std::string_view member) {
    return std::string(R"({"id":"m","name":"M","quantization":"q8_0","source":"link",)") +
           std::string(member) + "}";
}

// Sets values that are easy to damage on the way through JSON. A member added to the descriptor
// needs a value here too, or the round trip won't exercise it.
ModelDescriptor full() {
    ModelDescriptor d;
    d.id = "full";
    // Quotes, a backslash and a newline need escaping, and the umlauts are multi-byte in UTF-8.
    d.name = "Full \"quoted\" \\ äöü\n";
    d.publisher = "Publisher";
    d.parameters = "21B (3.6B active)";
    d.quantization = Quantization::F16;
    d.context_length = std::numeric_limits<std::uint32_t>::max();
    // 18446744073709551615 lies far above 2^53, so passing it through a double would change it and
    // break the equality.
    d.file_size_bytes = std::numeric_limits<std::uint64_t>::max();
    // A present zero must stay distinct from an absent value.
    d.min_memory_bytes = 0;
    d.license = "MIT";
    d.source = ModelSource::Link;
    d.sha256 = "ABCDEF";
    d.download_url = "https://hub.example/o/r/resolve/abc/f.gguf";
    d.languages = {"en", "de"};
    d.use_cases = {UseCase::LowResource, UseCase::GeneralChat};
    d.profile.thinking = ThinkingMode::Always;
    d.profile.sampling = Sampling{0.95f, 0.1f, 40, 0.05f, -1.5f, 1.1f};
    // Only the temperature is set, so a sampling block with absent members is covered beside the
    // complete one above.
    d.profile.sampling_thinking = Sampling{0.6f, {}, {}, {}, {}, {}};
    d.profile.publisher_language_count = 7;
    d.profile.verified_languages = {"uk"};
    d.profile.verified_with = "2026-11-10, llama.cpp b11789";
    d.profile.caveat = "models.caveat.weak_ru";
    return d;
}

// Comparing the whole text pins the order and the explicit nulls; empty lists are written as [],
// not null. Reading the text back shows that a null optional equals one never set.
TEST(DescriptorJson, WritesEveryMemberInDeclaredOrderWithAbsentOnesAsNull) {
    ModelDescriptor d;
    d.id = "bare";
    d.name = "Bare";
    d.quantization = Quantization::Q4KM;
    d.source = ModelSource::Imported;
    EXPECT_EQ(
        json::dump_compact(descriptor_to_json(d)),
        R"({"id":"bare","name":"Bare","publisher":null,"parameters":null,)"
        R"("quantization":"q4_k_m","context_length":null,"file_size_bytes":null,)"
        R"("min_memory_bytes":null,"license":null,"source":"imported","sha256":null,)"
        R"("download_url":null,"languages":[],"use_cases":[],"profile":{"thinking":"unknown",)"
        R"("sampling":null,"sampling_thinking":null,"publisher_language_count":null,)"
        R"("verified_languages":[],"verified_with":null,"caveat":null}})");
    EXPECT_EQ(read_text(json::dump_compact(descriptor_to_json(d))), d);
}

// Widening 0.1f to double and printing that would give 0.10000000149011612, so the writer has to
// find the shortest digits for a float. Whole floats keep their ".0", while the integer top_k is
// written as plain 20.
TEST(DescriptorJson, SinglePrecisionValuesUseTheirShortestForm) {
    Sampling s{0.95f, 0.1f, 20, 0.0f, 1.5f, 1.0f};
    EXPECT_EQ(json::dump_compact(sampling_to_json(s)),
              R"({"temperature":0.95,"top_p":0.1,"top_k":20,"min_p":0.0,)"
              R"("presence_penalty":1.5,"repeat_penalty":1.0})");
    // JSON has no form for NaN or infinity; both are written as null.
    s.temperature = std::numeric_limits<float>::quiet_NaN();
    s.top_p = std::numeric_limits<float>::infinity();
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(
        json::dump_compact(sampling_to_json(s)).rfind(R"({"temperature":null,"top_p":null,)", 0),
        0u);
}

TEST(DescriptorJson, EveryMemberReadsBackEqual) {
    const ModelDescriptor d = full();
    EXPECT_EQ(read_text(json::dump_compact(descriptor_to_json(d))), d);
    EXPECT_EQ(read_text(json::dump_pretty(descriptor_to_json(d))), d);
}

TEST(DescriptorJson, VerifyOutcomesNameTheirResultFirst) {
    const std::string digest(64, 'a');
    EXPECT_EQ(json::dump_compact(verify_outcome_to_json(VerifyOutcome::verified(digest))),
              R"({"result":"verified","sha256":")" + digest + R"("})");
    // The expected digest is written as given, capitals included.
    EXPECT_EQ(json::dump_compact(verify_outcome_to_json(VerifyOutcome::mismatch("ABC", digest))),
              R"({"result":"mismatch","expected":"ABC","actual":")" + digest + R"("})");
    EXPECT_EQ(
        json::dump_compact(verify_outcome_to_json(VerifyOutcome::no_trusted_checksum(digest))),
        R"({"result":"no_trusted_checksum","actual":")" + digest + R"("})");
}

// The members stand in reverse order here, which must not matter. An empty profile object gives
// the same defaults as a missing one.
TEST(DescriptorRead, MissingListsAndProfileTakeTheirDefaults) {
    const ModelDescriptor d =
        read_text(R"({"source":"catalog","quantization":"other","name":"N","id":"i"})");
    EXPECT_TRUE(d.languages.empty());
    EXPECT_TRUE(d.use_cases.empty());
    EXPECT_EQ(d.profile, ModelProfile{});
    EXPECT_EQ(read_text(with_member(R"("profile":{})")).profile, ModelProfile{});
}

// Unknown members are skipped at the top level and inside the profile, even with nested values.
// The integer 1 is accepted for the floating-point temperature.
TEST(DescriptorRead, NullOptionalsAndUnknownMembersAreAccepted) {
    const ModelDescriptor d = read_text(with_member(
        R"("publisher":null,"context_length":null,"later":{"nested":[1,{"x":null}]},)"
        R"("profile":{"sampling":null,"sampling_thinking":{"temperature":1},"future":true})"));
    EXPECT_FALSE(d.publisher);
    EXPECT_FALSE(d.context_length);
    EXPECT_FALSE(d.profile.sampling);
    ASSERT_TRUE(d.profile.sampling_thinking);
    EXPECT_EQ(*d.profile.sampling_thinking, (Sampling{1.0f, {}, {}, {}, {}, {}}));
}

// The name becomes part of the test name, so it must be unique and made of characters GoogleTest
// allows there. The message need only be the beginning of the expected error.
struct ReadFailureCase {
    const char* name;
    std::string text;
    std::string message;
};

class DescriptorReadFailure : public ::testing::TestWithParam<ReadFailureCase> {};

// If reading succeeds, read_failure returns an empty string, which cannot start with the expected
// message, so the case fails here as well.
TEST_P(DescriptorReadFailure, NamesTheFault) {
    EXPECT_EQ(read_failure(GetParam().text).rfind(GetParam().message, 0), 0u)
        << read_failure(GetParam().text);
}

// Some cases pin which fault is reported first: with several required members missing, id comes
// before source and quantization before source, and a repeated id is reported although name is
// missing too. Lists and the profile may be absent but not null. 4294967296 is 2^32, one more than
// a u32 holds, and 32768.0 is refused although its value is whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorReadFailure,
    ::testing::Values(
        ReadFailureCase{"NoSource", R"({"id":"m","name":"M","quantization":"q8_0"})",
                        "missing field `source`"},
        ReadFailureCase{"NeitherIdNorSource", R"({"name":"M","quantization":"q8_0"})",
                        "missing field `id`"},
        ReadFailureCase{"NoQuantizationNorSource", R"({"id":"m","name":"M"})",
                        "missing field `quantization`"},
        ReadFailureCase{"RepeatedMember", R"({"id":"m","id":"n"})", "duplicate field `id`"},
        ReadFailureCase{"NullLanguages", with_member(R"("languages":null)"),
                        "invalid type: null, expected a sequence"},
        ReadFailureCase{"NullProfile", with_member(R"("profile":null)"),
                        "invalid type: null, expected a map"},
        ReadFailureCase{"NullThinking", with_member(R"("profile":{"thinking":null})"),
                        "invalid type: null"},
        ReadFailureCase{"OtherGgufQuantization",
                        R"({"id":"m","name":"M","quantization":"q4_0","source":"link"})",
                        "unknown variant `q4_0`, expected one of `q2_k`, `q3_k_m`, `q4_k_m`, "
                        "`q5_k_m`, `q6_k`, `q8_0`, `f16`, `other`"},
        ReadFailureCase{"QuantizationInCapitals",
                        R"({"id":"m","name":"M","quantization":"Q4_K_M","source":"link"})",
                        "unknown variant `Q4_K_M`"},
        ReadFailureCase{"UnknownSource",
                        R"({"id":"m","name":"M","quantization":"f16","source":"hub"})",
                        "unknown variant `hub`, expected one of `catalog`, `imported`, `link`"},
        ReadFailureCase{"UnknownThinking", with_member(R"("profile":{"thinking":"sometimes"})"),
                        "unknown variant `sometimes`, expected one of `unknown`, `no`, "
                        "`optional`, `always`"},
        ReadFailureCase{"UnknownUseCase", with_member(R"("use_cases":["writing","gaming"])"),
                        "unknown variant `gaming`"},
        ReadFailureCase{"SamplingWithoutTemperature", with_member(R"("profile":{"sampling":{}})"),
                        "missing field `temperature`"},
        ReadFailureCase{"ContextLengthAsFloat", with_member(R"("context_length":32768.0)"),
                        "invalid type: floating point `32768.0`, expected u32"},
        ReadFailureCase{"ContextLengthTooWide", with_member(R"("context_length":4294967296)"),
                        "invalid value: integer `4294967296`, expected u32"},
        ReadFailureCase{"NegativeFileSize", with_member(R"("file_size_bytes":-1)"),
                        "invalid value: integer `-1`, expected u64"},
        ReadFailureCase{"TopKAsText",
                        with_member(R"("profile":{"sampling":{"temperature":1,"top_k":"5"}})"),
                        "invalid type: string \"5\", expected u32"},
        ReadFailureCase{"LanguageNotText", with_member(R"("languages":["en",1])"),
                        "invalid type: integer `1`, expected a string"},
        ReadFailureCase{"NotAnObject", "[]", "invalid type: sequence, expected a map"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvanel::models
