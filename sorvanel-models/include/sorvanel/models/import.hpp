#pragma once

// Adding a GGUF file from this computer to the models folder: the checks, the
// id made from the file name, and a copy that can never be listed half-done.
// The copy goes to stem.gguf.importing, locked exclusively for its whole
// course, is forced to disk and only then renamed into place, and the rename
// never replaces a file that appeared meanwhile.

#include "sorvanel/models/descriptor.hpp"
#include "sorvanel/models/gguf_inspection.hpp"
#include "sorvanel/models/store.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sorvanel::models::store {

inline constexpr std::size_t kImportPieceBytes = 8'388'608;
inline constexpr std::uint64_t kImportDiskMargin = 1'073'741'824;
inline constexpr std::size_t kMaxImportSlugChars = 64;

// Lower-case ASCII letters and digits; every run of other characters (non-
// ASCII ones included) becomes one "-", none at the start or the end; cut to
// `max_chars` (the cut may end in "-"); "model" when nothing is left.
std::string slug(std::string_view text, std::size_t max_chars);

// slug(stem, 64): "My Model.Q4_K_M" → "my-model-q4-k-m".
std::string slug_from_file_name(std::string_view stem);

// stem.gguf → stem.gguf.importing.
std::filesystem::path staging_path(const std::filesystem::path& target);

// The descriptor of an inspected GGUF file: source imported, no digest, no
// address, profile from the inspection's thinking and sampling.
ModelDescriptor descriptor_from_inspection(const gguf::GgufInspection& inspection, std::string id);

// The message of a refusal for a problem: "models.import.problem.<word>".
std::string_view import_problem_key(const gguf::ModelProblem& problem);

// Called after each piece with the bytes copied so far and the size measured
// before the copy; the first call is (0, size).
using ImportProgress = std::function<void(std::uint64_t copied, std::uint64_t total)>;

// Checks the source, copies it in as "imported-<slug>" and writes its
// sidecar; answers the installed model. `cancel` is read before each piece.
// Throws CoreError with the texts of import.cpp. Nothing is left behind on
// failure, except the staging file of another import that holds it.
InstalledModel import_gguf_file(const std::filesystem::path& folder, const std::string& source,
                                const gguf::ArchitectureCheck& check,
                                const std::atomic<bool>& cancel,
                                const ImportProgress& progress = {});

}  // namespace sorvanel::models::store
