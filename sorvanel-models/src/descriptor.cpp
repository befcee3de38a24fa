/*
 * Converts model descriptors, with their profiles and sampling sets, to JSON and back, and writes
 * the outcome of a checksum check as JSON. One table per enum serves both directions: writers look
 * up the word for a value, readers check a word against the table's list before turning it back.
 * The readers take a json::ObjectReader and report bad lists through its fail. Each writer and its
 * reader name the same keys, so a new member has to be added to both.
 */
#include "sorvanel/models/descriptor.hpp"

#include <array>
#include <utility>

namespace sorvanel::models {

namespace json = core::json;
using json::Json;

namespace {

// The words are the stored form: after a word is changed, JSON written with the old one no longer
// matches. The last row doubles as the fallback of both lookups, so Other has to stay last.
constexpr std::array<std::pair<Quantization, std::string_view>, 8> kQuantizations{{
    {Quantization::Q2K, "q2_k"},
    {Quantization::Q3KM, "q3_k_m"},
    {Quantization::Q4KM, "q4_k_m"},
    {Quantization::Q5KM, "q5_k_m"},
    {Quantization::Q6K, "q6_k"},
    {Quantization::Q80, "q8_0"},
    {Quantization::F16, "f16"},
    {Quantization::Other, "other"},
}};

// A new source needs a row here, or word_of would write it as "link", the last row.
constexpr std::array<std::pair<ModelSource, std::string_view>, 3> kSources{{
    {ModelSource::Catalog, "catalog"},
    {ModelSource::Imported, "imported"},
    {ModelSource::Link, "link"},
}};

// Here the last row is LowResource, so a use case without a row would be written as
// "low_resource".
constexpr std::array<std::pair<UseCase, std::string_view>, 7> kUseCases{{
    {UseCase::GeneralChat, "general_chat"},
    {UseCase::Programming, "programming"},
    {UseCase::Writing, "writing"},
    {UseCase::Translation, "translation"},
    {UseCase::Reasoning, "reasoning"},
    {UseCase::Multilingual, "multilingual"},
    {UseCase::LowResource, "low_resource"},
}};

// Searches the table from the front and falls back to the last word for a value without a row. The
// view points at a literal and stays valid for the whole run.
template <class Enum, std::size_t N>
std::string_view word_of(const std::array<std::pair<Enum, std::string_view>, N>& table,
                         Enum value) {
    for (const auto& [e, w] : table)
        if (e == value) return w;
    return table.back().second;
}

// Keeps the table's order, which is also the order in which the words are handed to
// unknown_variant.
template <class Enum, std::size_t N>
std::vector<std::string_view> words_of(
    const std::array<std::pair<Enum, std::string_view>, N>& table) {
    std::vector<std::string_view> out;
    out.reserve(N);
    for (const auto& entry : table) out.push_back(entry.second);
    return out;
}

// The word has already been checked against the table.
template <class Enum, std::size_t N>
Enum value_of(const std::array<std::pair<Enum, std::string_view>, N>& table,
              std::string_view word) {
    for (const auto& [e, w] : table)
        if (w == word) return e;
    // Not reached for a checked word; an unchecked one would silently become the last value of the
    // table.
    return table.back().first;
}

// The list is built on the first call and then kept, so the reference stays valid. The
// initialization of a local static is thread-safe. The same holds for the three functions below.
const std::vector<std::string_view>& quantization_words() {
    static const auto words = words_of(kQuantizations);
    return words;
}
const std::vector<std::string_view>& source_words() {
    static const auto words = words_of(kSources);
    return words;
}
const std::vector<std::string_view>& use_case_words() {
    static const auto words = words_of(kUseCases);
    return words;
}
// Written out by hand, as there is no table for this enum here. Each word must be one that
// core::parse_thinking_mode accepts, because read_profile dereferences its answer without a check.
const std::vector<std::string_view>& thinking_words() {
    static const std::vector<std::string_view> words{"unknown", "no", "optional", "always"};
    return words;
}

// A list member: missing reads as empty, null or any other non-list fails.
const Json* list_member(const json::ObjectReader& object, std::string_view key) {
    const Json* value = object.find(key);
    if (value && !value->is_array()) object.fail(key, json::invalid_type(*value, "a sequence"));
    return value;
}

// Keeps order and duplicates. One item that is not a string fails the whole list, reported under
// the list's key and not under the item's position.
std::vector<std::string> read_text_list(const json::ObjectReader& object, std::string_view key) {
    std::vector<std::string> out;
    const Json* list = list_member(object, key);
    if (!list) return out;
    for (const Json& item : *list) {
        if (!item.is_string()) object.fail(key, json::invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<UseCase> read_use_cases(const json::ObjectReader& object, std::string_view key) {
    std::vector<UseCase> out;
    const Json* list = list_member(object, key);
    if (!list) return out;
    for (const Json& item : *list) {
        if (!item.is_string()) object.fail(key, json::invalid_type(item, "a string"));
        const auto& word = item.get_ref<const std::string&>();
        // The check has to come before value_of, which would otherwise turn an unknown word such
        // as "cooking" into LowResource.
        bool known = false;
        for (auto w : use_case_words()) known = known || w == word;
        if (!known) object.fail(key, json::unknown_variant(word, use_case_words()));
        out.push_back(value_of(kUseCases, word));
    }
    return out;
}

Json text_list(const std::vector<std::string>& texts) {
    // Starts as an array because a default Json is null: an empty list must be written as [],
    // since list_member rejects null when it is read back.
    Json out = Json::array();
    for (const auto& t : texts) out.push_back(t);
    return out;
}

}  // namespace

std::string_view quantization_word(Quantization value) { return word_of(kQuantizations, value); }
std::string_view source_word(ModelSource value) { return word_of(kSources, value); }
std::string_view use_case_word(UseCase value) { return word_of(kUseCases, value); }

Json sampling_to_json(const Sampling& s) {
    Json out = Json::object();
    out["temperature"] = json::f32(s.temperature);
    out["top_p"] = json::f32(s.top_p);
    out["top_k"] = json::opt(s.top_k);
    out["min_p"] = json::f32(s.min_p);
    out["presence_penalty"] = json::f32(s.presence_penalty);
    out["repeat_penalty"] = json::f32(s.repeat_penalty);
    return out;
}

Json profile_to_json(const ModelProfile& p) {
    Json out = Json::object();
    out["thinking"] = core::thinking_mode_word(p.thinking);
    // A set that is not there is written as null, so the key is present either way.
    out["sampling"] = p.sampling ? sampling_to_json(*p.sampling) : Json(nullptr);
    out["sampling_thinking"] =
        p.sampling_thinking ? sampling_to_json(*p.sampling_thinking) : Json(nullptr);
    out["publisher_language_count"] = json::opt(p.publisher_language_count);
    out["verified_languages"] = text_list(p.verified_languages);
    out["verified_with"] = json::opt(p.verified_with);
    out["caveat"] = json::opt(p.caveat);
    return out;
}

Json descriptor_to_json(const ModelDescriptor& d) {
    Json out = Json::object();
    out["id"] = d.id;
    out["name"] = d.name;
    out["publisher"] = json::opt(d.publisher);
    out["parameters"] = json::opt(d.parameters);
    out["quantization"] = quantization_word(d.quantization);
    out["context_length"] = json::opt(d.context_length);
    out["file_size_bytes"] = json::opt(d.file_size_bytes);
    out["min_memory_bytes"] = json::opt(d.min_memory_bytes);
    out["license"] = json::opt(d.license);
    out["source"] = source_word(d.source);
    out["sha256"] = json::opt(d.sha256);
    out["download_url"] = json::opt(d.download_url);
    out["languages"] = text_list(d.languages);
    // An explicit array for the same reason as in text_list: without use cases the output has to
    // be [] and not null.
    Json use_cases = Json::array();
    for (auto u : d.use_cases) use_cases.push_back(use_case_word(u));
    out["use_cases"] = std::move(use_cases);
    out["profile"] = profile_to_json(d.profile);
    return out;
}

// The "result" word tells a reader which other members to expect. A mismatch carries both digests;
// the other two outcomes carry just the computed one, as "sha256" when it was confirmed and as
// "actual" when there was nothing to compare it with.
Json verify_outcome_to_json(const VerifyOutcome& outcome) {
    Json out = Json::object();
    switch (outcome.kind) {
        case VerifyOutcome::Kind::Verified:
            out["result"] = "verified";
            out["sha256"] = outcome.computed;
            break;
        case VerifyOutcome::Kind::Mismatch:
            out["result"] = "mismatch";
            out["expected"] = outcome.expected;
            out["actual"] = outcome.computed;
            break;
        case VerifyOutcome::Kind::NoTrustedChecksum:
            out["result"] = "no_trusted_checksum";
            out["actual"] = outcome.computed;
            break;
    }
    return out;
}

// Temperature is the one member read as required; the other five may be left out.
Sampling read_sampling(const json::ObjectReader& o) {
    Sampling s;
    s.temperature = o.f32("temperature");
    s.top_p = o.opt_f32("top_p");
    s.top_k = o.opt_u32("top_k");
    s.min_p = o.opt_f32("min_p");
    s.presence_penalty = o.opt_f32("presence_penalty");
    s.repeat_penalty = o.opt_f32("repeat_penalty");
    return s;
}

ModelProfile read_profile(const json::ObjectReader& o) {
    ModelProfile p;
    // A missing key keeps the default of ModelProfile. The dereference relies on word() having
    // accepted nothing outside thinking_words.
    if (o.find("thinking"))
        p.thinking = *core::parse_thinking_mode(o.word("thinking", thinking_words()));
    // Asked with has and not find, because profile_to_json writes null for an absent set and a
    // null has no temperature to read.
    if (o.has("sampling")) p.sampling = read_sampling(o.object("sampling"));
    if (o.has("sampling_thinking"))
        p.sampling_thinking = read_sampling(o.object("sampling_thinking"));
    p.publisher_language_count = o.opt_u32("publisher_language_count");
    p.verified_languages = read_text_list(o, "verified_languages");
    p.verified_with = o.opt_string("verified_with");
    p.caveat = o.opt_string("caveat");
    return p;
}

// Reads what descriptor_to_json writes. Lists that are not there come out empty, and a missing
// profile leaves the default one, so shorter JSON with just the required members is accepted.
ModelDescriptor read_descriptor(const json::ObjectReader& o) {
    ModelDescriptor d;
    // Members are read in declared order, so of the required ones (id, name,
    // quantization, source) the first missing is the one reported.
    d.id = o.string("id");
    d.name = o.string("name");
    d.publisher = o.opt_string("publisher");
    d.parameters = o.opt_string("parameters");
    // word() limits the text to the table's words, which is what value_of needs; the same pairing
    // is used for the source.
    d.quantization = value_of(kQuantizations, o.word("quantization", quantization_words()));
    d.context_length = o.opt_u32("context_length");
    d.file_size_bytes = o.opt_u64("file_size_bytes");
    d.min_memory_bytes = o.opt_u64("min_memory_bytes");
    d.license = o.opt_string("license");
    d.source = value_of(kSources, o.word("source", source_words()));
    d.sha256 = o.opt_string("sha256");
    d.download_url = o.opt_string("download_url");
    d.languages = read_text_list(o, "languages");
    d.use_cases = read_use_cases(o, "use_cases");
    if (o.find("profile")) d.profile = read_profile(o.object("profile"));
    return d;
}

}  // namespace sorvanel::models
