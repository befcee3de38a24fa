/*
 * Works from a fixed table of Whisper models: lists them with their web addresses, tells which
 * ones a folder holds, deletes them and downloads them. A download runs on the caller's thread,
 * which takes messages from a Transfer and writes each piece to a part file beside the target.
 * Size is checked while pieces arrive and again at the end. Then the file is flushed and closed,
 * its digest is compared with the table's, and only then is it renamed to its final name. Failures
 * in the download steps are thrown as VoiceError.
 */
#include "sorvanel/voice/download.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/transfer.hpp"
#include "sorvanel/platform/file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

namespace sorvanel::voice::download {
namespace {

namespace fs = std::filesystem;
namespace message = models::download::message;
using models::download::Message;
using models::download::Transfer;

// Pins the address to one state of the repository, so the sizes and digests in kRows keep matching
// what is served. Change it only together with those values.
constexpr std::string_view kRevision = "5359861c739e955e79d9a303bcbc70fb988958b1";
constexpr std::string_view kAccount = "ggerganov";

// The views point at string literals, which lets the table be constexpr; speech_models copies them
// into owned strings.
struct Row {
    std::string_view id;
    std::string_view name;
    std::string_view sha256;
    std::string_view file;
    // The exact length, not an estimate: installed_speech_model compares it for equality and
    // fetch_speech_model uses it as both upper and lower limit.
    std::uint64_t size_bytes;
    std::uint64_t min_memory_bytes;
};

// The order here is the order in which speech_models and installed_speech_models return their
// entries.
constexpr Row kRows[] = {
    {"whisper-tiny-q5_1", "Whisper Tiny (quantised)",
     "818710568da3ca15689e31a743197b520007872ff9576237bda97bd1b469c3d7", "ggml-tiny-q5_1.bin",
     32'152'673, 262'144'000},
    {"whisper-base-q5_1", "Whisper Base (quantised)",
     "422f1ae452ade6f30a004d7e5c6a43195e4433bc370bf23fac9cc591f01a8898", "ggml-base-q5_1.bin",
     59'707'625, 314'572'800},
    {"whisper-small-q5_1", "Whisper Small (quantised)",
     "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb", "ggml-small-q5_1.bin",
     190'085'487, 471'859'200},
};

// Borrows the display text of a core I/O error, so a VoiceError can carry the same wording.
std::string io_display(const std::string& text) { return core::CoreError::io(text).display(); }

// The part file while it is written; removed on destruction unless kept.
class PartFile {
public:
    // O_TRUNC discards whatever an earlier attempt left, so a download starts at byte zero and is
    // not resumed. If opening fails the constructor throws, the destructor does not run, and
    // nothing is removed.
    explicit PartFile(fs::path path) : m_path(std::move(path)) {
        m_fd = platform::open_fd(m_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!m_fd.valid())
            throw VoiceError::audio("cannot write " + m_path.string() + ": " +
                                    core::io_error_text(errno));
    }
    // Runs on each early exit from the download, including exceptions, hence the overload that
    // reports through an error code instead of throwing.
    ~PartFile() {
        if (m_remove) {
            std::error_code ignored;
            fs::remove(m_path, ignored);
        }
    }
    // A copy would remove the same path a second time, possibly after a new download had created
    // it again.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // A single write may take fewer bytes than asked, so the loop goes on from where it stopped:
    // of 1000 bytes with 600 taken, the next call offers the remaining 400. An empty vector writes
    // nothing.
    void append(const std::vector<char>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A result of zero sets no errno, so EIO stands in for it; treating it as a failure
            // also keeps the loop from spinning.
            if (n <= 0)
                throw VoiceError::audio("cannot write the download: " +
                                        core::io_error_text(n < 0 ? errno : EIO));
            done += static_cast<std::size_t>(n);
        }
    }

    // Call once, after the last append. If either step fails, m_remove is still true and the
    // destructor deletes the file.
    void finish() {
        const int synced = ::fdatasync(m_fd.get());
        // Saved at once because the close below may overwrite errno.
        const int sync_error = errno;
        const int closed = ::close(m_fd.release());
        if (synced != 0 || closed != 0)
            throw VoiceError::audio("cannot finish writing the download: " +
                                    core::io_error_text(synced != 0 ? sync_error : errno));
        // From here on the file stays when verifying or moving it fails.
        m_remove = false;
    }

private:
    fs::path m_path;
    platform::Fd m_fd;
    bool m_remove = true;
};

}  // namespace

// Builds the list anew on each call, with the hub base as it is at that moment. The address is
// made of base, account, repository, revision and file name, in that order.
std::vector<SpeechModelInfo> speech_models() {
    const std::string hub = models::catalog::hub_base();
    std::vector<SpeechModelInfo> out;
    for (const Row& row : kRows) {
        out.push_back({std::string(row.id), std::string(row.name), std::string(row.sha256),
                       hub + "/" + std::string(kAccount) + "/whisper.cpp/resolve/" +
                           std::string(kRevision) + "/" + std::string(row.file),
                       "MIT", row.size_bytes, row.min_memory_bytes, true});
    }
    return out;
}

// The entry belongs to a temporary list that ends with the loop, so it is moved out rather than
// referred to.
std::optional<SpeechModelInfo> find_speech_model(std::string_view id) {
    for (auto& row : speech_models())
        if (row.id == id) return std::move(row);
    return std::nullopt;
}

// The name comes from the id, not from the file name on the hub: whisper-tiny-q5_1 is stored as
// whisper-tiny-q5_1.bin.
fs::path model_file(const fs::path& folder, std::string_view id) {
    return folder / (std::string(id) + ".bin");
}

// Lies in the same folder as the model, so the final rename does not have to cross file systems.
fs::path part_file(const fs::path& folder, std::string_view id) {
    return folder / (std::string(id) + ".part");
}

// Judges by length alone; the digest is checked when downloading, not here. An unknown id, a
// missing file and a wrong size all give nullopt.
std::optional<InstalledSpeechModel> installed_speech_model(const fs::path& folder,
                                                           std::string_view id) {
    const auto row = find_speech_model(id);
    if (!row) return std::nullopt;
    const fs::path path = model_file(folder, id);
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, error);
    // The error comes first, because a failed file_size returns a value that is no real size.
    if (error || size != row->size_bytes) return std::nullopt;
    return InstalledSpeechModel{row->id, path, row->size_bytes};
}

std::vector<InstalledSpeechModel> installed_speech_models(const fs::path& folder) {
    std::vector<InstalledSpeechModel> out;
    for (const Row& row : kRows)
        if (auto installed = installed_speech_model(folder, row.id)) out.push_back(*installed);
    return out;
}

// Only ids from the table are accepted, so an arbitrary string never becomes a path to delete. A
// file that is already gone counts as success, since fs::remove reports no error for it.
void delete_speech_model_file(const fs::path& folder, std::string_view id) {
    if (!find_speech_model(id))
        throw core::CoreError::not_found("no such speech model: " + std::string(id));
    const fs::path path = model_file(folder, id);
    std::error_code error;
    fs::remove(path, error);
    if (error)
        throw core::CoreError::io("cannot remove " + path.string() + ": " +
                                  core::io_error_text(error.value()));
}

// Until finish() succeeds, each failure removes the part file through PartFile. Afterwards only a
// digest mismatch removes it; an unreadable file or a failed rename leaves it for the next attempt
// to truncate.
fs::path fetch_speech_model(const fs::path& folder, const SpeechModelInfo& row,
                            const std::atomic<bool>& cancel, const FetchProgress& progress,
                            const FetchOptions& options) {
    // The slash is part of the comparison: without it, a longer host name that merely begins with
    // the base would pass.
    if (!row.url.starts_with(models::catalog::hub_base() + "/"))
        throw VoiceError::backend("refusing to download " + row.id + " from " + row.url);
    {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            throw VoiceError::audio(io_display("cannot create " + folder.string() + ": " +
                                               core::io_error_text(error.value())));
    }
    fs::path target = model_file(folder, row.id);
    const fs::path part = part_file(folder, row.id);
    // Checked before the part file is opened, so a request cancelled this early neither creates
    // nor truncates one.
    if (cancel) throw VoiceError(VoiceErrorKind::Cancelled);

    // Optional so that it can be built inside the try block and ended before the digest is
    // computed.
    std::optional<Transfer> transfer;
    try {
        transfer.emplace(options.agent, row.url, std::nullopt, cancel, options.stall_timeout,
                         "sorvanel-speech-download");
    } catch (const std::system_error& error) {
        throw VoiceError::backend(std::string("cannot start the download: ") + error.what());
    }
    std::optional<PartFile> file;
    file.emplace(part);

    // duration_cast drops fractions: a timeout of 90.5 s reads as 90 s.
    const std::string stalled =
        "the download of " + row.id + " stalled (" +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(options.stall_timeout).count()) +
        " s without data)";
    std::uint64_t received = 0;
    // An empty piece is the one regular way out; every other ending throws.
    for (;;) {
        Message next = transfer->next();
        if (std::holds_alternative<message::Cancelled>(next))
            throw VoiceError(VoiceErrorKind::Cancelled);
        if (std::holds_alternative<message::Stalled>(next)) throw VoiceError::backend(stalled);
        if (std::holds_alternative<message::Disconnected>(next))
            throw VoiceError::backend("the download ended unexpectedly");
        if (auto* failed = std::get_if<message::RequestFailed>(&next))
            throw VoiceError::backend("cannot reach " + row.url + ": " + failed->text);
        if (auto* failed = std::get_if<message::ReadFailed>(&next))
            throw VoiceError::backend("the download stopped: " + failed->text);
        if (auto* head = std::get_if<message::Head>(&next)) {
            if (head->status >= 400)
                throw VoiceError::backend("cannot reach " + row.url +
                                          ": http status: " + std::to_string(head->status));
            continue;
        }
        // The branches above have dealt with the other message types; std::get throws if a new one
        // reaches this point.
        const auto& piece = std::get<message::Piece>(next).bytes;
        if (piece.empty()) break;
        // A server that sends more than the model's size is wrong whatever
        // the checksum would say later; stop before the disk fills.
        if (received + piece.size() > row.size_bytes)
            throw VoiceError::backend("the download of " + row.id + " sent more than " +
                                      std::to_string(row.size_bytes) + " bytes");
        file->append(piece);
        received += piece.size();
        progress(received, row.size_bytes);
    }
    // A body that ended early is incomplete, whatever its checksum says.
    if (received < row.size_bytes)
        throw VoiceError::backend(
            "the download of " + row.id + " is incomplete (" + std::to_string(received) + " of " +
            std::to_string(row.size_bytes) + " bytes received) and was deleted");
    // The file has to be flushed and closed before it is read back by path below.
    file->finish();
    transfer.reset();

    models::VerifyOutcome outcome;
    try {
        outcome = models::download::verify_digest(part, row.sha256);
    } catch (const core::CoreError& error) {
        throw VoiceError::audio("cannot read the download: " + error.display());
    }
    if (outcome.kind != models::VerifyOutcome::Kind::Verified) {
        std::error_code ignored;
        // PartFile no longer removes the file after finish(), so it is done here.
        fs::remove(part, ignored);
        throw VoiceError::backend("the downloaded " + row.id +
                                  " does not match its published checksum and was deleted "
                                  "(expected " +
                                  row.sha256 + ", got " + outcome.computed + ")");
    }
    std::error_code error;
    // On POSIX this replaces an older model in one step, so no half-written file appears under the
    // final name.
    fs::rename(part, target, error);
    if (error)
        throw VoiceError::audio("cannot move the download into place: " +
                                core::io_error_text(error.value()) + " (" + target.string() + ")");
    core::log::info(kLogTarget, "speech model installed",
                    {{"model", row.id}, {"bytes", row.size_bytes}});
    return target;
}

}  // namespace sorvanel::voice::download
