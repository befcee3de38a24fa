// The import reads the source once: the copy and its digest come from the
// same pieces. The staging file is created without truncating and locked
// before anything is written, so a second import of the same id (from another
// window or a console run) is refused instead of writing into the first one's
// copy, and the clean-up at start-up skips a staging file that is still being
// written. A source that grows is stopped at its measured size rather than
// copied until the disk is full.

#include "sorvanel/models/import.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/sha256.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/models/local_gguf.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/machine.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::models::store {
namespace {

namespace fs = std::filesystem;
using core::CoreError;

constexpr std::string_view kLogTarget = "sorvanel_models::store";
constexpr std::uint64_t kMiB = 1'048'576;

[[noreturn]] void fail_io(std::string_view context, int error) {
    throw CoreError::io(std::string(context) + core::io_error_text(error));
}

// True when `path` lies inside `folder` (the folder itself included), judged
// by file identity along the path's real ancestors.
bool lies_in_folder(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    struct stat target {};
    if (::stat(folder.c_str(), &target) != 0) return false;
    for (fs::path at = real.parent_path();; at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0 && info.st_dev == target.st_dev &&
            info.st_ino == target.st_ino)
            return true;
        if (at == at.root_path() || at.empty()) return false;
    }
}

// The staging file of this import, held open and locked until it is renamed
// into place or removed.
class Staging {
public:
    explicit Staging(fs::path path) : m_path(std::move(path)) {
        m_fd = platform::open_fd(m_path, O_RDWR | O_CREAT | O_NOFOLLOW, platform::kSharedFileMode);
        if (!m_fd.valid()) fail_io("cannot write into the models folder: ", errno);
        if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            m_fd = platform::Fd();
            if (error == EWOULDBLOCK)
                throw CoreError::invalid_input("a model is already being added");
            fail_io("cannot write into the models folder: ", error);
        }
        m_owned = true;
        // The start-up clean-up of another process may have removed the name
        // between our open and our lock; a copy into that file would be lost.
        struct stat by_fd {};
        struct stat by_name {};
        if (::fstat(m_fd.get(), &by_fd) != 0 || ::lstat(m_path.c_str(), &by_name) != 0 ||
            by_fd.st_dev != by_name.st_dev || by_fd.st_ino != by_name.st_ino)
            throw CoreError::io("cannot write into the models folder: the copy was removed");
        if (::ftruncate(m_fd.get(), 0) != 0)
            fail_io("cannot write into the models folder: ", errno);
    }
    ~Staging() {
        if (m_owned) ::unlink(m_path.c_str());
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    int fd() const { return m_fd.get(); }

    // Renames the copy to `target` unless something is there already.
    void rename_to(const fs::path& target, std::string_view id) {
        if (::renameat2(AT_FDCWD, m_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) !=
            0) {
            if (errno == EEXIST)
                throw CoreError::invalid_input("a model named " + std::string(id) +
                                               " is already imported");
            fail_io("cannot finish the copy: ", errno);
        }
        m_owned = false;
        m_fd = platform::Fd();
    }

private:
    fs::path m_path;
    platform::Fd m_fd;
    bool m_owned = false;  // we hold the lock: the file is ours to remove
};

void write_all(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_io("cannot copy into the models folder: ", errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string changed_text(std::uint64_t copied, std::uint64_t size) {
    return "the file changed while it was copied (" + std::to_string(copied) + " of " +
           std::to_string(size) + " bytes)";
}

// Copies the source into the staging file; answers the digest.
std::string copy_with_digest(int source, const std::string& source_path, Staging& staging,
                             std::uint64_t size, const std::atomic<bool>& cancel,
                             const ImportProgress& progress) {
    core::Sha256 digest;
    (void)::posix_fadvise(source, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t copied = 0;
    if (progress) progress(0, size);
    std::vector<char> piece(kImportPieceBytes);
    for (;;) {
        if (cancel.load()) throw CoreError::runtime("the import was cancelled");
        const ssize_t n = ::read(source, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_io("cannot read " + source_path + ": ", errno);
        }
        if (n == 0) break;
        const auto got = static_cast<std::uint64_t>(n);
        if (got > size - copied) throw CoreError::io(changed_text(copied + got, size));
        write_all(staging.fd(), piece.data(), static_cast<std::size_t>(n));
        digest.update(piece.data(), static_cast<std::size_t>(n));
        copied += got;
        if (progress) progress(copied, size);
    }
    if (::fsync(staging.fd()) != 0) fail_io("cannot finish the copy: ", errno);
    if (copied != size) throw CoreError::io(changed_text(copied, size));
    return digest.finish();
}

}  // namespace

std::string_view import_problem_key(const gguf::ModelProblem& problem) {
    return std::visit(
        [](const auto& p) -> std::string_view {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, gguf::problem::VisionProjector>)
                return "models.import.problem.vision_projector";
            else if constexpr (std::is_same_v<P, gguf::problem::EmbeddingModel>)
                return "models.import.problem.embedding";
            else if constexpr (std::is_same_v<P, gguf::problem::SplitFile>)
                return "models.import.problem.split";
            else if constexpr (std::is_same_v<P, gguf::problem::UnknownArchitecture>)
                return "models.import.problem.architecture";
            else if constexpr (std::is_same_v<P, gguf::problem::NoChatTemplate>)
                return "models.import.problem.no_template";
            else if constexpr (std::is_same_v<P, gguf::problem::NotEnoughDisk>)
                return "models.import.problem.disk";
            else
                return "models.import.problem.memory";
        },
        problem);
}

std::string slug(std::string_view text, std::size_t max_chars) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
            out += c;
        } else if (byte >= 'A' && byte <= 'Z') {
            out += static_cast<char>(byte - 'A' + 'a');
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.size() > max_chars) out.resize(max_chars);
    return out.empty() ? "model" : out;
}

std::string slug_from_file_name(std::string_view stem) { return slug(stem, kMaxImportSlugChars); }

fs::path staging_path(const fs::path& target) {
    fs::path out = target;
    out += ".importing";
    return out;
}

ModelDescriptor descriptor_from_inspection(const gguf::GgufInspection& inspection, std::string id) {
    ModelDescriptor d;
    d.id = std::move(id);
    d.name = inspection.name;
    d.publisher = inspection.organization;
    d.parameters = inspection.size_label;
    d.quantization = inspection.quantization;
    d.context_length = inspection.context_length;
    d.file_size_bytes = inspection.file_size_bytes;
    d.min_memory_bytes = inspection.estimated_memory_bytes;
    d.license = inspection.license;
    d.source = ModelSource::Imported;
    d.languages = inspection.languages;
    d.profile.thinking = inspection.thinking;
    d.profile.sampling = inspection.sampling;
    return d;
}

InstalledModel import_gguf_file(const fs::path& folder, const std::string& source,
                                const gguf::ArchitectureCheck& check,
                                const std::atomic<bool>& cancel, const ImportProgress& progress) {
    // 1. A regular file (links followed): a FIFO or a device would block the
    // copy or never end.
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw CoreError::not_found(source + " is not a file");
    // Importing a file of the models folder itself would copy a model onto
    // its own folder (or a staging copy onto itself).
    if (lies_in_folder(source, folder))
        throw CoreError::invalid_input(source + " is inside the models folder already");

    // 2. The magic, then the header and its problems.
    read_magic(source);
    const gguf::GgufInspection inspection = inspect_local_gguf(source, check);
    if (!inspection.problems.empty())
        throw CoreError::unsupported(std::string(import_problem_key(inspection.problems.front())));
    const std::uint64_t size = inspection.file_size_bytes;

    // 3. The id and the target.
    const std::string stem = fs::path(source).stem().string();
    if (stem.empty() || !core::text::is_valid_utf8(stem))
        throw CoreError::invalid_input("the file has no usable name");
    const std::string id = "imported-" + slug_from_file_name(stem);
    const fs::path target = model_path_for_id(folder, id);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
        throw CoreError::invalid_input("a model named " + id + " is already imported");

    // 4. Room for the copy; the sum saturates, so a huge size never wraps
    // into "fits".
    if (const auto free = platform::free_disk_bytes(folder.string())) {
        const std::uint64_t needed = core::saturating_add(size, kImportDiskMargin);
        if (*free < needed)
            throw CoreError::unsupported(
                "models.import.problem.disk: " + std::to_string(*free / kMiB) + " MB free, " +
                std::to_string(needed / kMiB) + " MB needed");
    }

    // 5. The copy.
    const platform::Fd input = platform::open_fd(source, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!input.valid()) fail_io("cannot open " + source + ": ", errno);
    struct stat opened {};
    if (::fstat(input.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
        throw CoreError::not_found(source + " is not a file");
    Staging staging(staging_path(target));
    const std::string digest =
        copy_with_digest(input.get(), source, staging, size, cancel, progress);
    staging.rename_to(target, id);
    // The rename itself reaches the disk with the folder's entry.
    if (const platform::Fd dir = platform::open_fd(folder, O_RDONLY | O_DIRECTORY); dir.valid())
        (void)::fsync(dir.get());

    // 6. The sidecar; without it the model file goes again.
    try {
        write_sidecar(target, descriptor_from_inspection(inspection, id),
                      VerifyOutcome::no_trusted_checksum(digest));
    } catch (const CoreError&) {
        fs::remove(target, ec);
        throw;
    }
    core::log::info(kLogTarget, "GGUF model imported", {{"model", id}});
    return get_installed_model(folder, id);
}

}  // namespace sorvanel::models::store
