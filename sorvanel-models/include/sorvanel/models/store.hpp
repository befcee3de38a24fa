#pragma once

// The models folder: one GGUF file per installed model, and beside it a JSON
// sidecar that says which model the file is, when the sidecar was written and
// whether the file's digest was confirmed. Everything lies directly in the
// folder:
//
//   stem.gguf             the installed model
//   stem.gguf.json        its sidecar
//   stem.gguf.part(.meta) an unfinished download and its marker
//   stem.gguf.importing   the copy of an import in progress
//
// The store keeps no state besides the folder's path and takes no lock; the
// callers keep conflicting operations on one model apart (one download per
// model, the delete command's locks). Every function may run on any thread.

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/descriptor.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::models::store {

// Longest model id, in bytes of UTF-8.
inline constexpr std::size_t kMaxIdBytes = 200;
// What a model without any description is assumed to need beyond its file.
inline constexpr std::uint64_t kFallbackMemoryOverhead = 536'870'912;

// One installed model as the store lists it.
struct InstalledModel {
    ModelDescriptor descriptor;
    std::string path;               // the model file; invalid UTF-8 replaced by U+FFFD
    std::int64_t installed_at = 0;  // Unix seconds of the last sidecar write; 0 without a sidecar
    bool verified = false;

    bool operator==(const InstalledModel&) const = default;
};

// {"descriptor", "path", "installed_at", "verified"}, in this order.
core::json::Json installed_model_to_json(const InstalledModel& model);

// The content of a sidecar file.
struct Sidecar {
    ModelDescriptor descriptor;
    std::int64_t installed_at = 0;
    bool verified = false;
    std::optional<std::string> sha256;  // computed at installed_at; absent after a mismatch

    bool operator==(const Sidecar&) const = default;
};

// Strict reading: "descriptor", "installed_at" and "verified" are required,
// unknown members are skipped, a repeated member fails. Throws
// core::json::JsonError.
Sidecar parse_sidecar(std::string_view text);

// The file stem of a model id: every character outside A-Z, a-z, 0-9, "-",
// "." and "_" becomes one "_" (a non-ASCII character as a whole). Does not
// check the id's length.
std::string file_stem_for_id(std::string_view id);

// The model file's path with its last extension replaced by "gguf.json"
// (stem.gguf → stem.gguf.json).
std::filesystem::path sidecar_path(const std::filesystem::path& model_path);

// folder / (stem + ".gguf"). Throws InvalidInput "invalid model id" for an id
// of 0 or more than 200 bytes, PermissionDenied "model path escapes the
// models directory" when the path's parent is not the folder. Does not look
// at the disk.
std::filesystem::path model_path_for_id(const std::filesystem::path& folder, std::string_view id);

// True when the id is valid and its model file exists as a regular file
// (links followed). Never throws.
bool is_installed(const std::filesystem::path& folder, std::string_view id);

// The installed model of an id: model_path_for_id's errors, NotFound
// "model <id>" when the file is not a regular file, or load_installed_model's.
InstalledModel get_installed_model(const std::filesystem::path& folder, std::string_view id);

// The installed model of a file: its sidecar when it reads, else the
// catalogue entry named like the file, else a description made from the file
// itself. Throws Io (the system's text) only when the file's metadata cannot
// be read; a damaged sidecar is never an error.
InstalledModel load_installed_model(const std::filesystem::path& model_path);

// Makes sure the models folder exists, creating it (private to the user) when
// it does not. A folder that cannot be made (a drive that is gone, a
// read-only mount) is not fatal to the program: the answer is the text that
// says so, "the models folder <path> is unavailable: <cause>", for the
// Models view, the settings and `model list` to show, so the user can pick
// another folder. nullopt when the folder is there.
std::optional<std::string> models_folder_problem(const std::filesystem::path& folder);

// Every "*.gguf" file of the folder (letter case counts), newest sidecar
// first; models without a sidecar come last. A missing folder lists as
// empty. A file that cannot be read is logged and left out.
std::vector<InstalledModel> list_installed(const std::filesystem::path& folder);

// Removes the model file, then its sidecar (a missing sidecar is fine).
// Partial downloads and import copies of the same stem are left alone.
void delete_model_files(const std::filesystem::path& folder, std::string_view id);

// Succeeds when the file starts with the four bytes "GGUF".
void read_magic(const std::filesystem::path& path);

// get_installed_model, then read_magic: the path of a model file that can be
// handed to the inference server.
std::filesystem::path model_file_for_id(const std::filesystem::path& folder, std::string_view id);

// Writes the sidecar of a model file from the descriptor and the outcome of
// its digest check: installed_at now, verified only for a verified outcome,
// the computed digest unless the check found a mismatch. The text replaces
// the sidecar whole through a temporary file, so a reader never sees half
// of it. Throws Io "cannot write model metadata: <error>".
void write_sidecar(const std::filesystem::path& model_path, const ModelDescriptor& descriptor,
                   const VerifyOutcome& outcome);

// Hashes an installed model's file again, compares it with the digest its
// descriptor trusts (the sidecar's, not the current catalogue's) and
// rewrites the sidecar with the result. Errors: those of get_installed_model,
// of hashing (the sidecar is then left as it was) and of write_sidecar; and
// NotFound "model <id>" when the model file was deleted while it was being
// hashed (no sidecar is left behind then).
VerifyOutcome verify_installed(const std::filesystem::path& folder, std::string_view id);

// The model library's handle on the models folder, held by the application
// state and given to the inference runtime as its model source. It owns the
// folder's path and never changes it.
class ModelStore {
public:
    explicit ModelStore(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    const std::filesystem::path& folder() const { return m_folder; }

    // The model source's three operations, in the runtime's order.
    std::vector<ModelDescriptor> catalog() const;
    std::vector<InstalledModel> installed() const { return list_installed(m_folder); }
    std::filesystem::path model_file(std::string_view id) const {
        return model_file_for_id(m_folder, id);
    }

private:
    const std::filesystem::path m_folder;
};

}  // namespace sorvanel::models::store
