/*
 * Turns parsed header facts into an inspection report and turns such reports into JSON. The
 * inspection first classifies the file as a projector, an embedding model or neither, because that
 * decides which problems apply, then fills in the estimate, sampling, quantization and descriptive
 * fields. A problem never stops the inspection, so a report can carry several and still be filled
 * in. The JSON side walks the finished report and writes each problem as an object tagged with its
 * kind.
 */
#include "sorvanel/models/gguf_inspection.hpp"

#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/models/gguf_estimate.hpp"

#include <array>

namespace sorvanel::models::gguf {
namespace {

using core::Overloaded;
using core::json::Json;

constexpr std::string_view kUnknownLabel = "unknown";

// Index: the GGML file type number. Numbers the format retired or never used
// read as "unknown".
constexpr std::array<FileTypeName, 39> kFileTypes = {{
    {"F32", Quantization::Other},         {"F16", Quantization::F16},
    {"Q4_0", Quantization::Other},        {"Q4_1", Quantization::Other},
    {kUnknownLabel, Quantization::Other}, {kUnknownLabel, Quantization::Other},
    {kUnknownLabel, Quantization::Other}, {"Q8_0", Quantization::Q80},
    {"Q5_0", Quantization::Other},        {"Q5_1", Quantization::Other},
    {"Q2_K", Quantization::Q2K},          {"Q3_K_S", Quantization::Other},
    {"Q3_K_M", Quantization::Q3KM},       {"Q3_K_L", Quantization::Other},
    {"Q4_K_S", Quantization::Other},      {"Q4_K_M", Quantization::Q4KM},
    {"Q5_K_S", Quantization::Other},      {"Q5_K_M", Quantization::Q5KM},
    {"Q6_K", Quantization::Q6K},          {"IQ2_XXS", Quantization::Other},
    {"IQ2_XS", Quantization::Other},      {"Q2_K_S", Quantization::Other},
    {"IQ3_XS", Quantization::Other},      {"IQ3_XXS", Quantization::Other},
    {"IQ1_S", Quantization::Other},       {"IQ4_NL", Quantization::Other},
    {"IQ3_S", Quantization::Other},       {"IQ3_M", Quantization::Other},
    {"IQ2_S", Quantization::Other},       {"IQ2_M", Quantization::Other},
    {"IQ4_XS", Quantization::Other},      {"IQ1_M", Quantization::Other},
    {"BF16", Quantization::Other},        {kUnknownLabel, Quantization::Other},
    {kUnknownLabel, Quantization::Other}, {kUnknownLabel, Quantization::Other},
    {"TQ1_0", Quantization::Other},       {"TQ2_0", Quantization::Other},
    {"MXFP4", Quantization::Other},
}};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Strips the suffix repeatedly, so "model.gguf.gguf" becomes "model". The match is case-sensitive:
// "model.GGUF" stays as it is.
std::string name_from_file(std::string_view file_name) {
    constexpr std::string_view kSuffix = ".gguf";
    while (file_name.ends_with(kSuffix)) file_name.remove_suffix(kSuffix.size());
    return std::string(file_name);
}

}  // namespace

// There is no catch-all handler, so a new problem alternative does not compile until it gets a
// word here. The returned views point at string literals and stay valid after the problem is gone.
std::string_view problem_kind_word(const ModelProblem& p) {
    return std::visit(
        Overloaded{
            [](const problem::VisionProjector&) { return std::string_view("vision_projector"); },
            [](const problem::EmbeddingModel&) { return std::string_view("embedding_model"); },
            [](const problem::SplitFile&) { return std::string_view("split_file"); },
            [](const problem::UnknownArchitecture&) {
                return std::string_view("unknown_architecture");
            },
            [](const problem::NoChatTemplate&) { return std::string_view("no_chat_template"); },
            [](const problem::NotEnoughDisk&) { return std::string_view("not_enough_disk"); },
            [](const problem::NotEnoughMemory&) { return std::string_view("not_enough_memory"); },
        },
        p);
}

// The kind is written for every problem, and any details sit beside it in the same flat object.
// The empty handlers mark kinds that have no details; as above, a new alternative must be handled
// before this compiles.
Json problem_to_json(const ModelProblem& p) {
    Json out = Json::object();
    out["kind"] = problem_kind_word(p);
    std::visit(
        Overloaded{
            [](const problem::VisionProjector&) {},
            [](const problem::EmbeddingModel&) {},
            [&out](const problem::SplitFile& s) { out["parts"] = s.parts; },
            [&out](const problem::UnknownArchitecture& u) { out["architecture"] = u.architecture; },
            [](const problem::NoChatTemplate&) {},
            [&out](const problem::NotEnoughDisk& d) {
                out["needed_bytes"] = d.needed_bytes;
                out["free_bytes"] = d.free_bytes;
            },
            [&out](const problem::NotEnoughMemory& m) {
                out["needed_bytes"] = m.needed_bytes;
                out["budget_bytes"] = m.budget_bytes;
            },
        },
        p);
    return out;
}

Json inspection_to_json(const GgufInspection& i) {
    namespace json = core::json;
    Json out = Json::object();
    out["file_name"] = i.file_name;
    out["file_size_bytes"] = i.file_size_bytes;
    out["name"] = i.name;
    out["architecture"] = i.architecture;
    out["size_label"] = json::opt(i.size_label);
    out["quantization"] = quantization_word(i.quantization);
    out["quantization_label"] = i.quantization_label;
    out["context_length"] = json::opt(i.context_length);
    out["license"] = json::opt(i.license);
    out["organization"] = json::opt(i.organization);
    // Assigning an empty array first keeps the key an array even when there are no languages;
    // problems are handled the same way below.
    out["languages"] = Json::array();
    for (const auto& language : i.languages) out["languages"].push_back(language);
    out["has_chat_template"] = i.has_chat_template;
    out["thinking"] = core::thinking_mode_word(i.thinking);
    // The key is written even without sampling, as an explicit null.
    out["sampling"] = i.sampling ? sampling_to_json(*i.sampling) : Json(nullptr);
    out["estimated_memory_bytes"] = i.estimated_memory_bytes;
    out["problems"] = Json::array();
    for (const auto& p : i.problems) out["problems"].push_back(problem_to_json(p));
    return out;
}

// The bounds check must come before the indexing, since the number comes from the file's facts.
// Type 15 gives "Q4_K_M" with Q4KM, while 14 keeps its exact label "Q4_K_S" but maps to Other. An
// absent type, or 39 and above, reads as unknown.
FileTypeName file_type_name(std::optional<std::uint32_t> file_type) {
    if (!file_type || *file_type >= kFileTypes.size()) return {kUnknownLabel, Quantization::Other};
    return kFileTypes[*file_type];
}

// An empty check skips the architecture test altogether, and only a definite NotSupported answer
// adds a problem. Disk and memory shortages are not judged here, as neither free space nor a
// memory budget is passed in.
GgufInspection inspect_gguf(const GgufFacts& facts, std::string_view file_name,
                            std::uint64_t file_size_bytes, const ArchitectureCheck& check) {
    GgufInspection out;
    out.file_name = std::string(file_name);
    out.file_size_bytes = file_size_bytes;

    // Any one of the three signs is enough. The file name is lowercased first, so
    // "MMPROJ-model.gguf" matches too.
    const bool vision_projector = facts.model_type == "mmproj" || facts.architecture == "clip" ||
                                  contains(core::text::ascii_lower(file_name), "mmproj");
    // The projector test takes precedence, so a file is never reported as both. The architecture
    // is matched by substring and without lowercasing, so any name with "bert" inside it counts.
    const bool embedding_model =
        !vision_projector && (facts.pooling_type || contains(facts.architecture, "bert") ||
                              contains(facts.architecture, "embedding"));
    if (vision_projector) out.problems.emplace_back(problem::VisionProjector{});
    if (embedding_model) out.problems.emplace_back(problem::EmbeddingModel{});
    // A split count of 1 means the file is whole and is not a problem.
    if (facts.split_count && *facts.split_count >= 2)
        out.problems.emplace_back(problem::SplitFile{*facts.split_count});
    // A projector is not run on its own, so whether its encoder architecture
    // is supported says nothing.
    if (!vision_projector && check &&
        check(facts.architecture) == ArchitectureSupport::NotSupported)
        out.problems.emplace_back(problem::UnknownArchitecture{facts.architecture});
    // A missing template matters only for models meant to chat, so projectors and embedding models
    // are exempt.
    if (!facts.chat_template && !vision_projector && !embedding_model)
        out.problems.emplace_back(problem::NoChatTemplate{});

    out.estimated_memory_bytes = estimate_memory_bytes(facts, file_size_bytes);

    // Temperature decides whether there is a sampling block at all: top_p or top_k without it are
    // dropped, while with it either may stay absent.
    if (facts.sampling_temp) {
        core::Sampling sampling;
        sampling.temperature = *facts.sampling_temp;
        sampling.top_p = facts.sampling_top_p;
        sampling.top_k = facts.sampling_top_k;
        out.sampling = sampling;
    }
    const FileTypeName type = file_type_name(facts.file_type);
    out.quantization = type.quantization;
    out.quantization_label = std::string(type.label);
    // The header's name wins whenever it is present; the file name is only a fallback.
    out.name = facts.name ? *facts.name : name_from_file(file_name);
    // The template itself is not kept in the report, only the thinking mode derived from it and,
    // below, whether it was there.
    out.thinking = core::thinking_mode_of_template(facts.chat_template);
    out.architecture = facts.architecture;
    out.size_label = facts.size_label;
    out.context_length = facts.context_length;
    out.license = facts.license;
    out.organization = facts.organization;
    out.languages = facts.languages;
    out.has_chat_template = facts.chat_template.has_value();
    return out;
}

}  // namespace sorvanel::models::gguf
