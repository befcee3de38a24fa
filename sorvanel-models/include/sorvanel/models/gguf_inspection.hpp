#pragma once

// The verdict on one GGUF file: what it is (name, architecture, quantization,
// context, licence, languages, template, thinking, sampling), the memory it is
// estimated to need, and the problems that keep it from serving as a chat
// model here. Built from a header's facts without touching the file again;
// the inspection itself never fails.

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/thinking.hpp"
#include "sorvanel/models/descriptor.hpp"
#include "sorvanel/models/gguf.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvanel::models::gguf {

// Whether the inference server can run an architecture. The inference runtime
// answers it; the model library only asks.
enum class ArchitectureSupport { Supported, NotSupported, Unknown };
using ArchitectureCheck = std::function<ArchitectureSupport(std::string_view architecture)>;

// One reason why a file cannot serve as a chat model here. The alternatives
// are in the order the interface lists them.
namespace problem {
struct VisionProjector {
    bool operator==(const VisionProjector&) const = default;
};
struct EmbeddingModel {
    bool operator==(const EmbeddingModel&) const = default;
};
struct SplitFile {
    std::uint32_t parts = 0;
    bool operator==(const SplitFile&) const = default;
};
struct UnknownArchitecture {
    std::string architecture;
    bool operator==(const UnknownArchitecture&) const = default;
};
struct NoChatTemplate {
    bool operator==(const NoChatTemplate&) const = default;
};
struct NotEnoughDisk {
    std::uint64_t needed_bytes = 0;
    std::uint64_t free_bytes = 0;
    bool operator==(const NotEnoughDisk&) const = default;
};
struct NotEnoughMemory {
    std::uint64_t needed_bytes = 0;
    std::uint64_t budget_bytes = 0;
    bool operator==(const NotEnoughMemory&) const = default;
};
}  // namespace problem

using ModelProblem =
    std::variant<problem::VisionProjector, problem::EmbeddingModel, problem::SplitFile,
                 problem::UnknownArchitecture, problem::NoChatTemplate, problem::NotEnoughDisk,
                 problem::NotEnoughMemory>;

// "vision_projector", "embedding_model", "split_file", ...
std::string_view problem_kind_word(const ModelProblem& problem);
// {"kind": …, then the alternative's own members}
core::json::Json problem_to_json(const ModelProblem& problem);

struct GgufInspection {
    std::string file_name;
    std::uint64_t file_size_bytes = 0;
    std::string name;
    std::string architecture;
    std::optional<std::string> size_label;
    Quantization quantization = Quantization::Other;
    std::string quantization_label;
    std::optional<std::uint32_t> context_length;
    std::optional<std::string> license;
    std::optional<std::string> organization;
    std::vector<std::string> languages;
    bool has_chat_template = false;
    core::ThinkingMode thinking = core::ThinkingMode::No;
    std::optional<core::Sampling> sampling;
    std::uint64_t estimated_memory_bytes = 0;
    std::vector<ModelProblem> problems;  // in the order they were found

    bool operator==(const GgufInspection&) const = default;
};

// The sixteen members in their order, absent values as null.
core::json::Json inspection_to_json(const GgufInspection& inspection);

// The GGML file type number as a label ("Q4_K_M") and the quantization the
// library records for it; unknown numbers give "unknown" and other.
struct FileTypeName {
    std::string_view label;
    Quantization quantization;
};
FileTypeName file_type_name(std::optional<std::uint32_t> file_type);

// `check` is asked once, about the architecture text, unless the file is a
// vision projector.
GgufInspection inspect_gguf(const GgufFacts& facts, std::string_view file_name,
                            std::uint64_t file_size_bytes, const ArchitectureCheck& check);

}  // namespace sorvanel::models::gguf
