#include "sorvanel/models/store.hpp"

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/platform/file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The folder's contents are the store's only state. A sidecar is advice: when
// it is missing or damaged the model is still listed, described by its
// catalogue entry or by the file itself, so a lost sidecar never hides a model
// the user paid gigabytes of download for. A sidecar is replaced through a
// temporary file and a rename, so a listing made while it is rewritten sees
// the old text or the new one, never half of either.

namespace sorvanel::models::store {

namespace fs = std::filesystem;
namespace json = core::json;
using json::Json;

namespace {

constexpr std::string_view kLogTarget = "sorvanel_models::store";

// Sidecars are a few kilobytes; anything far larger was not written by us and
// is treated like a damaged sidecar instead of being read into memory.
constexpr std::size_t kMaxSidecarBytes = 16 * core::kMiB;

bool is_stem_char(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
           c == U'-' || c == U'.' || c == U'_';
}

// Path components as the comparison sees them: no empty pieces from repeated
// or trailing separators, no "." after the first component.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        std::string s = part.string();
        if (s.empty() || (s == "." && !out.empty())) continue;
        out.push_back(std::move(s));
    }
    return out;
}

bool is_regular(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The whole sidecar, or nothing when it cannot be read, is not a regular
// file (a FIFO named like a sidecar must not stall the listing) or is
// implausibly large.
std::optional<std::string> read_small_file(const fs::path& p) {
    return platform::try_read_file(p, kMaxSidecarBytes);
}

std::optional<Sidecar> try_read_sidecar(const fs::path& model_path) {
    const auto text = read_small_file(sidecar_path(model_path));
    if (!text) return std::nullopt;
    try {
        return parse_sidecar(*text);
    } catch (const json::JsonError&) {
        // A damaged sidecar counts as a missing one; the caller falls back.
        return std::nullopt;
    }
}

ModelDescriptor fallback_descriptor(const std::string& name, std::uint64_t file_size) {
    ModelDescriptor d;
    d.id = name;
    d.name = name;
    d.quantization = Quantization::Other;
    d.file_size_bytes = file_size;
    d.min_memory_bytes = file_size + kFallbackMemoryOverhead;
    d.source = ModelSource::Imported;
    return d;
}

// Each writer has a temporary name of its own, so two writers of the same
// sidecar never share a half-written file; the last rename wins. Sidecars
// sit beside model files the user may share, so they get the usual mode.
void replace_file(const fs::path& target, std::string_view text) {
    try {
        platform::replace_file(target, text, platform::KeepMode::No, platform::Links::ReplaceLink,
                               platform::kSharedFileMode);
    } catch (const platform::FileError& error) {
        if (error.problem() != platform::FileError::Problem::Os) throw;
        throw core::CoreError::io("cannot write model metadata: " +
                                  core::io_error_text(error.os_error()));
    }
}

}  // namespace

Json installed_model_to_json(const InstalledModel& model) {
    Json out = Json::object();
    out["descriptor"] = descriptor_to_json(model.descriptor);
    out["path"] = model.path;
    out["installed_at"] = model.installed_at;
    out["verified"] = model.verified;
    return out;
}

Sidecar parse_sidecar(std::string_view text) {
    // Members it does not read are skipped whatever they hold, repeats
    // included; the readers refuse a repeat of a member they read.
    const json::Document doc =
        json::parse_strict(text, json::ParseOptions{false, json::RepeatedKeys::KeepLast});
    const json::ObjectReader o(doc);
    Sidecar s;
    s.descriptor = read_descriptor(o.object("descriptor"));
    s.installed_at = o.i64("installed_at");
    s.verified = o.boolean("verified");
    s.sha256 = o.opt_string("sha256");
    return s;
}

std::string file_stem_for_id(std::string_view id) {
    std::string stem;
    for (char32_t c : core::text::to_u32(core::text::from_utf8_lossy(id)))
        stem.push_back(is_stem_char(c) ? static_cast<char>(c) : '_');
    return stem;
}

fs::path sidecar_path(const fs::path& model_path) {
    fs::path out = model_path;
    out.replace_extension("gguf.json");
    return out;
}

fs::path model_path_for_id(const fs::path& folder, std::string_view id) {
    if (id.empty() || id.size() > kMaxIdBytes)
        throw core::CoreError::invalid_input("invalid model id");
    fs::path path = folder / (file_stem_for_id(id) + ".gguf");
    // The stem cannot hold a separator, so this never fires; it stays as the
    // one place that guarantees a model id never names a file elsewhere.
    if (components(path.parent_path()) != components(folder))
        throw core::CoreError::permission_denied("model path escapes the models directory");
    return path;
}

bool is_installed(const fs::path& folder, std::string_view id) {
    try {
        return is_regular(model_path_for_id(folder, id));
    } catch (const core::CoreError&) {
        return false;
    }
}

InstalledModel get_installed_model(const fs::path& folder, std::string_view id) {
    const fs::path path = model_path_for_id(folder, id);
    if (!is_regular(path)) throw core::CoreError::not_found("model " + std::string(id));
    return load_installed_model(path);
}

InstalledModel load_installed_model(const fs::path& model_path) {
    struct stat st {};
    if (::stat(model_path.c_str(), &st) != 0) throw core::error_from_io(errno);
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    InstalledModel model;
    model.path = core::text::from_utf8_lossy(model_path.string());
    if (auto sidecar = try_read_sidecar(model_path)) {
        model.descriptor = std::move(sidecar->descriptor);
        model.installed_at = sidecar->installed_at;
        model.verified = sidecar->verified;
        return model;
    }

    std::string name = model_path.stem().string();
    if (name.empty() || !core::text::is_valid_utf8(name)) name = "unknown";
    // A catalogue model whose sidecar was lost keeps its description and its
    // trusted digest; anything else is described by the file alone.
    if (auto entry = catalog::find_catalog_entry(name))
        model.descriptor = std::move(*entry);
    else
        model.descriptor = fallback_descriptor(name, file_size);
    return model;
}

std::optional<std::string> models_folder_problem(const fs::path& folder) {
    try {
        platform::create_private_folders(folder);
        return std::nullopt;
    } catch (const platform::FileError& error) {
        return "the models folder " + folder.string() +
               " is unavailable: " + core::io_error_text(error.os_error());
    }
}

std::vector<InstalledModel> list_installed(const fs::path& folder) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        if (errno == ENOENT) return {};
        throw core::CoreError::io("cannot list models: " + core::io_error_text(errno));
    }

    std::vector<InstalledModel> models;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) throw core::error_from_io(errno);
            break;
        }
        const fs::path path = folder / entry->d_name;
        if (path.extension() != ".gguf") continue;
        // A pipe, a folder or a link to a device under a model's name is no
        // model: only regular files are listed (a link to one counts). What
        // cannot be looked at (a broken link) is still reported below.
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) continue;
        try {
            models.push_back(load_installed_model(path));
        } catch (const core::CoreError& error) {
            core::log::warn(
                kLogTarget, "skipping unreadable model",
                {{"path", core::text::from_utf8_lossy(path.string())}, {"error", error.display()}});
        }
    }
    std::stable_sort(models.begin(), models.end(),
                     [](const InstalledModel& a, const InstalledModel& b) {
                         return a.installed_at > b.installed_at;
                     });
    return models;
}

void delete_model_files(const fs::path& folder, std::string_view id) {
    const fs::path path = model_path_for_id(folder, id);
    if (!is_regular(path)) throw core::CoreError::not_found("model " + std::string(id));
    if (::unlink(path.c_str()) != 0)
        throw core::CoreError::io("cannot delete " + path.string() + ": " +
                                  core::io_error_text(errno));
    // A model without a sidecar is deleted all the same.
    (void)::unlink(sidecar_path(path).c_str());
    core::log::info(kLogTarget, "model deleted", {{"model", std::string(id)}});
}

void read_magic(const fs::path& path) {
    const platform::Fd fd = platform::open_fd(path, O_RDONLY);
    if (!fd.valid())
        throw core::CoreError::io("cannot open " + path.string() + ": " +
                                  core::io_error_text(errno));
    std::array<char, 4> magic{};
    std::size_t got = 0;
    while (got < magic.size()) {
        const ssize_t n = ::read(fd.get(), magic.data() + got, magic.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw core::CoreError::invalid_input(path.string() + " is too small to be a GGUF file");
        got += static_cast<std::size_t>(n);
    }
    if (std::string_view(magic.data(), magic.size()) != "GGUF")
        throw core::CoreError::invalid_input(path.string() + " is not a GGUF model file");
}

fs::path model_file_for_id(const fs::path& folder, std::string_view id) {
    get_installed_model(folder, id);
    fs::path path = model_path_for_id(folder, id);
    read_magic(path);
    return path;
}

void write_sidecar(const fs::path& model_path, const ModelDescriptor& descriptor,
                   const VerifyOutcome& outcome) {
    Json sidecar = Json::object();
    sidecar["descriptor"] = descriptor_to_json(descriptor);
    sidecar["installed_at"] = core::unix_now();
    sidecar["verified"] = outcome.kind == VerifyOutcome::Kind::Verified;
    sidecar["sha256"] =
        outcome.kind == VerifyOutcome::Kind::Mismatch ? Json(nullptr) : Json(outcome.computed);
    replace_file(sidecar_path(model_path), json::dump_pretty(sidecar));
}

VerifyOutcome verify_installed(const fs::path& folder, std::string_view id) {
    const InstalledModel model = get_installed_model(folder, id);
    const fs::path path = model_path_for_id(folder, id);
    VerifyOutcome outcome = download::verify_digest(path, model.descriptor.sha256);

    // Hashing a large file takes a while, and the model may be deleted
    // meanwhile. The deletion removes the model file before its sidecar, so
    // a model file still present after our rename means any sidecar removal
    // is still to come; a model file gone means ours may be an orphan.
    const auto gone = [&] { return core::CoreError::not_found("model " + std::string(id)); };
    if (!is_regular(path)) throw gone();
    write_sidecar(path, model.descriptor, outcome);
    if (!is_regular(path)) {
        (void)::unlink(sidecar_path(path).c_str());
        throw gone();
    }
    return outcome;
}

std::vector<ModelDescriptor> ModelStore::catalog() const {
    return models::catalog::builtin_catalog();
}

}  // namespace sorvanel::models::store
