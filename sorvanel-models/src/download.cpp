// A download runs its attempts on the caller's thread and leaves the network
// to a reader thread (transfer.hpp), so the cancel flag and the stall rule
// are looked at every 250 ms whatever the server does. The partial file is
// opened once per call and locked exclusively for the whole call; it is
// truncated rather than removed while the call runs, so a second process
// can never slip a file of its own in under the same name. The bytes are
// forced to disk before the file is renamed into place, and the digest is
// taken from the file on disk, not from the bytes as they passed.

#include "sorvanel/models/download.hpp"

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/sha256.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/models/transfer.hpp"
#include "sorvanel/platform/file.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::models::download {
namespace {

namespace fs = std::filesystem;
using core::CoreError;

// Scales the byte counts in the message of ensure_free_space. The integer division drops the
// remainder, so 1,572,864 bytes read as 1 MB.
constexpr std::uint64_t kMiB = 1'048'576;

// The failure table's Io wraps of a failed file operation.
[[noreturn]] void fail_io(std::string_view verb, const fs::path& path, int error) {
    // The error code comes in as an argument, so building the text here cannot change the errno
    // that gets reported.
    throw core::io_error_with_context(std::string(verb) + " " + path.string(), error);
}

// The partial file of one call, held open and locked until the call ends.
class PartialFile {
public:
    // Creates the file when missing. InvalidInput "<id> is already
    // downloading" when someone else holds it.
    PartialFile(const fs::path& path, std::string_view id) : m_path(path) {
        // No O_TRUNC here: the lock is not held yet, and the bytes may belong to a running
        // transfer or be worth resuming. Whether they stay is decided later by resume_point.
        m_fd = platform::open_fd(path, O_RDWR | O_CREAT, platform::kSharedFileMode);
        if (!m_fd.valid()) fail_io("cannot create", path, errno);
        // LOCK_NB makes a held lock fail at once instead of waiting for the other download to end.
        // An flock belongs to the open file, so a second open in the same process is shut out as
        // well.
        if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                throw CoreError::invalid_input(std::string(id) + " is already downloading");
            fail_io("cannot create", path, errno);
        }
    }

    const fs::path& path() const { return m_path; }

    std::uint64_t size() const {
        struct stat info {};
        if (::fstat(m_fd.get(), &info) != 0) fail_io("cannot continue", m_path, errno);
        return static_cast<std::uint64_t>(info.st_size);
    }

    // Cuts the file to `length` bytes and writes on from there.
    void cut(std::uint64_t length, std::string_view verb) {
        // ftruncate leaves the write position where it was. Without the seek that follows, cutting
        // a 500-byte file to 0 and writing on would leave a hole of 500 zero bytes at the front.
        if (::ftruncate(m_fd.get(), static_cast<off_t>(length)) != 0) fail_io(verb, m_path, errno);
        seek(length, verb);
    }
    void seek(std::uint64_t offset, std::string_view verb) {
        if (::lseek(m_fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            fail_io(verb, m_path, errno);
    }

    // Writes at the descriptor's current position, so cut or seek must have placed it before the
    // first piece; after that each piece follows the last.
    void append(const std::vector<char>& bytes) {
        const char* data = bytes.data();
        std::size_t left = bytes.size();
        // One write may take less than it was given: of 65,536 bytes it may take 40,000, and the
        // next round then offers the remaining 25,536.
        while (left > 0) {
            const ssize_t n = ::write(m_fd.get(), data, left);
            if (n < 0) {
                // An interrupted call wrote nothing, so data and left still hold and the same
                // bytes are offered again.
                if (errno == EINTR) continue;
                fail_io("cannot write", m_path, errno);
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    // Has to run before the rename in verify_and_install. Otherwise a crash could leave the
    // model's final name on a file whose bytes never reached the disk.
    void flush() {
        if (::fdatasync(m_fd.get()) != 0) fail_io("cannot flush", m_path, errno);
    }

    // While the lock is held, nobody else can be writing: removing is safe.
    void remove_with(const fs::path& marker) const {
        // Failures are dropped because both callers go on to throw the error that led here, which
        // matters more than a leftover file.
        std::error_code ignored;
        fs::remove(m_path, ignored);
        fs::remove(marker, ignored);
    }

private:
    fs::path m_path;
    // The lock lives and dies with this descriptor, so it must stay open for as long as the object
    // is in use.
    platform::Fd m_fd;
};

// What stays the same over all attempts of one fetch_model call. Nearly everything is held by
// reference, so the caller's objects and the locals of fetch_model must outlive it. The restart
// flag is passed apart because it changes between attempts.
struct Attempt {
    const HttpAgent& agent;
    const ModelDescriptor& descriptor;
    const std::string& url;
    const fs::path& model_path;
    const fs::path& marker;
    PartialFile& partial;
    const std::atomic<bool>& cancel;
    const DownloadOptions& options;
    std::chrono::milliseconds stall_timeout;
    const Progress& progress;
};

// fetch_model searches the error text for "the connection stalled" to decide on another attempt,
// so changing these words here alone would end the retries. The time is cut to whole seconds:
// 1,500 ms reads as 1 s.
std::string stall_text(const std::string& id, std::chrono::milliseconds stall_timeout) {
    return "download of " + id + ": the connection stalled (" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall_timeout).count()) +
           " s without data)";
}

[[noreturn]] void fail_cancelled(const Attempt& a) {
    // Reported before the throw, since nothing after it runs.
    a.progress(state::Cancelled{});
    throw CoreError::runtime("the download of " + a.descriptor.id + " was cancelled");
}

// "bytes START-END/TOTAL": the start, when it reads.
std::optional<std::uint64_t> range_start(std::string_view value) {
    if (!value.starts_with("bytes ")) return std::nullopt;
    value.remove_prefix(6);
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
    // A number must be there, fit 64 bits and be followed by a dash: "bytes 500-999/1000" gives
    // 500, while "bytes 500" gives nothing. The end is compared with the end of the text before it
    // is dereferenced.
    if (ec != std::errc() || end == value.data() || end == value.data() + value.size() ||
        *end != '-')
        return std::nullopt;
    return start;
}

// The transfer's next message, with a cancel and a stall as this
// download's failures.
Message next_message(const Attempt& a, Transfer& transfer) {
    // Every wait for the network goes through here, so receive_head and receive_body need no
    // cancel or stall case of their own.
    Message next = transfer.next();
    if (std::holds_alternative<message::Cancelled>(next)) fail_cancelled(a);
    if (std::holds_alternative<message::Stalled>(next))
        throw CoreError::io(stall_text(a.descriptor.id, a.stall_timeout));
    return next;
}

std::uint64_t rate(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    // The floor of one millisecond keeps the division finite when no time has passed: 1,000 bytes
    // in 0 s read as 1,000,000 bytes per second.
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    const double value = static_cast<double>(bytes) / seconds;
    // Written as a negation so that NaN, which fails every comparison, ends up here too.
    if (!(value > 0)) return 0;
    // The literal rounds to 2^64 as a double. Converting a value that large to a 64-bit integer is
    // undefined, so it is capped first.
    if (value >= 18'446'744'073'709'551'615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// Where the transfer starts: after the kept bytes when the marker says they
// belong to this file, else from byte 0 with the kept bytes and marker gone.
std::optional<std::uint64_t> resume_point(const Attempt& a, bool restart) {
    std::optional<std::uint64_t> resume_at;
    const std::uint64_t kept = a.partial.size();
    if (!restart && kept > 0) {
        // A marker that cannot be read and one that does not parse count the same: the kept bytes
        // cannot be matched to a source and the download starts at byte 0.
        const auto text = platform::try_read_file(a.marker, 65'536);
        const auto marker = text ? parse_marker(*text) : std::nullopt;
        // Both the url and the digest must match, or new bytes would be joined to those of another
        // file; two absent digests count as equal. With 1,000 bytes kept of 1,000 there is nothing
        // left to ask for, so that starts over too. An unknown total skips this last test.
        if (marker && marker->url == a.url && marker->sha256 == a.descriptor.sha256 &&
            !(marker->total_bytes && kept >= *marker->total_bytes))
            resume_at = kept;
    }
    if (!resume_at) {
        // The bytes go before the marker. If the process ends in between, a marker beside an empty
        // file remains, which the test for kept > 0 passes over on the next call.
        a.partial.cut(0, "cannot create");
        std::error_code ignored;
        fs::remove(a.marker, ignored);
    }
    return resume_at;
}

// The answer's head. The stall rule and the cancel flag hold while the
// server has not answered yet.
message::Head receive_head(const Attempt& a, Transfer& transfer) {
    Message next = next_message(a, transfer);
    if (auto* failed = std::get_if<message::RequestFailed>(&next))
        throw CoreError::io("cannot reach " + a.url + ": " + failed->text);
    auto* head = std::get_if<message::Head>(&next);
    // Anything but a head at this point, such as a piece of the body or the reader going away,
    // means that no usable answer came.
    if (!head) throw CoreError::io("download of " + a.descriptor.id + " ended unexpectedly");
    // Thrown before plan_body touches the partial file, so kept bytes and their marker outlive an
    // error status.
    if (head->status >= 400)
        throw CoreError::io("cannot reach " + a.url +
                            ": http status: " + std::to_string(head->status));
    // The head lies inside the local message, so it is moved out rather than returned by
    // reference.
    return std::move(*head);
}

// What the answer says about the file: its total, when known, and the
// offset its first byte belongs at.
struct BodyPlan {
    // When empty, receive_body cannot tell a short or overlong body and relies on the end mark and
    // the size limit alone.
    std::optional<std::uint64_t> total;
    std::uint64_t offset = 0;
};

// Chooses where the body goes. With a resume asked at 500, a 206 that starts at 500 is written
// from there; a 206 that starts at 0, or an answer with another status, is written from byte 0; a
// 206 from elsewhere or with an unreadable range fails the download.
BodyPlan plan_body(const Attempt& a, const message::Head& head,
                   std::optional<std::uint64_t> resume_at) {
    const std::string& id = a.descriptor.id;
    BodyPlan plan;
    if (resume_at && head.status == 206) {
        const auto start = head.content_range ? range_start(*head.content_range) : std::nullopt;
        // resume_at holds a value in this branch, so an unreadable start, being empty, can equal
        // neither it nor 0 and falls through to the failure.
        if (start == resume_at) {
            plan.offset = *resume_at;
        } else if (start == 0) {
            // The whole file after all: written from byte 0, never appended.
            core::log::info(kLogTarget,
                            "the server does not support resuming; starting the download again",
                            {{"model", id}});
        } else {
            // Bytes from another place than asked: neither appended nor kept,
            // and the marker of the bytes that are gone goes with them.
            const std::string sent_from =
                start ? std::to_string(start.value()) : std::string("an unknown place");
            const std::string error = "download of " + id + " failed: the server sent bytes from " +
                                      sent_from + " instead of " + std::to_string(*resume_at);
            a.partial.cut(0, "cannot create");
            std::error_code ignored;
            fs::remove(a.marker, ignored);
            throw CoreError::io(error);
        }
        if (head.content_range) {
            const auto slash = head.content_range->find('/');
            if (slash != std::string::npos)
                plan.total =
                    parse_header_number(std::string_view(*head.content_range).substr(slash + 1));
        }
    } else {
        if (resume_at)
            core::log::info(kLogTarget,
                            "the server does not support resuming; starting the download again",
                            {{"model", id}});
        if (head.content_length) plan.total = parse_header_number(*head.content_length);
    }
    // The server's own figure goes first; the descriptor's size fills in when the headers give
    // none.
    if (!plan.total) plan.total = a.descriptor.file_size_bytes;

    if (plan.total) {
        if (*plan.total > kSizeLimit)
            throw CoreError::invalid_input(id + " claims to be " + std::to_string(*plan.total) +
                                           " bytes, which exceeds the limit");
        // Bytes already on disk need no new room: with a total of 5,000 and an offset of 2,000,
        // space is asked for 3,000 plus the reserve.
        ensure_free_space(plan.total, plan.offset, a.options.free_disk_bytes, id);
    }
    return plan;
}

// The marker that lets a later start resume, written before the first byte.
void record_marker(const Attempt& a, const BodyPlan& plan) {
    // The url and digest are what resume_point compares on a later call. A clock set before 1970
    // would give a negative time, which is stored as 0.
    const PartialMarker marker{a.url, plan.total, a.descriptor.sha256,
                               std::max<std::int64_t>(core::unix_now(), 0)};
    try {
        platform::replace_file(a.marker, marker_to_text(marker), platform::KeepMode::No,
                               platform::Links::ReplaceLink, platform::kSharedFileMode);
    } catch (const platform::FileError& error) {
        // Turned into a CoreError because that is the type fetch_model catches for its clean-up of
        // an empty partial file.
        throw CoreError::io("cannot record the download's progress: " +
                            (error.problem() == platform::FileError::Problem::Os
                                 ? core::io_error_text(error.os_error())
                                 : error.message()));
    }
}

// The body into the partial file, to its end mark; answers the bytes the
// file then holds.
std::uint64_t receive_body(const Attempt& a, Transfer& transfer, const BodyPlan& plan,
                           std::chrono::steady_clock::time_point started) {
    const std::string& id = a.descriptor.id;
    const std::optional<std::uint64_t>& total = plan.total;
    // Starting at 0 truncates as well as rewinds. If a server ignores a resume, the old bytes
    // would otherwise stay behind a shorter new body and spoil the digest.
    if (plan.offset > 0)
        a.partial.seek(plan.offset, "cannot continue");
    else
        a.partial.cut(0, "cannot create");

    // Counts from the offset, not from 0, so that it can be compared with the size of the whole
    // file.
    std::uint64_t received = plan.offset;
    std::uint64_t last_report = plan.offset;
    for (;;) {
        Message next = next_message(a, transfer);
        // A body ends with an empty piece. A reader that goes away without one has been cut off,
        // and a second head has no place here.
        if (std::holds_alternative<message::Disconnected>(next) ||
            std::holds_alternative<message::Head>(next))
            throw CoreError::io("download of " + id + " ended unexpectedly");
        if (auto* failed = std::get_if<message::ReadFailed>(&next))
            throw CoreError::io("download of " + id + " failed: " + failed->text);
        if (auto* failed = std::get_if<message::RequestFailed>(&next))
            throw CoreError::io("download of " + id + " failed: " + failed->text);

        // The other kinds were dealt with above or in next_message. A new message kind that is not
        // handled before this line would make std::get throw std::bad_variant_access, which is not
        // a CoreError.
        auto& piece = std::get<message::Piece>(next).bytes;
        if (piece.empty()) break;  // the end of the body
        if (total && received + piece.size() > *total) {
            // More than the server announced: what fits is kept, the
            // rest never reaches the file, and the attempt fails.
            piece.resize(static_cast<std::size_t>(*total - received));
            a.partial.append(piece);
            throw CoreError::io("download of " + id + " failed: the server sent more than " +
                                std::to_string(*total) + " bytes");
        }
        a.partial.append(piece);
        received += piece.size();
        // Matters when no total is known, since plan_body refuses an announced one above the
        // limit. The piece is already written by now, so the file may pass the limit by up to one
        // piece before it is deleted.
        if (received > kSizeLimit) {
            a.partial.remove_with(a.marker);
            throw CoreError::invalid_input("the download of " + id + " exceeded the size limit");
        }
        // Keeps the reports at least kProgressStep bytes apart. The rate covers this attempt
        // alone: resumed at 4,000 and now at 6,000, it is worked out from 2,000 bytes.
        if (received - last_report >= kProgressStep) {
            const auto now = std::chrono::steady_clock::now();
            a.progress(
                state::Downloading{received, total, rate(received - plan.offset, now - started)});
            last_report = received;
        }
    }
    // The end mark came too early. The bytes and marker stay, so a later call can resume;
    // fetch_model does not try again by itself, as this is no stall.
    if (total && received < *total)
        throw CoreError::io("download of " + id + " ended unexpectedly");
    return received;
}

// The whole file checked against its digest and moved into place beside
// its sidecar.
fs::path verify_and_install(const Attempt& a) {
    const std::string& id = a.descriptor.id;
    // Comes before both the digest and the rename, so what is checked and moved into place has
    // been written out.
    a.partial.flush();
    a.progress(state::Verifying{});
    // Just a mismatch stops the install. Without an expected digest the outcome says so, and it is
    // passed on to the sidecar.
    const VerifyOutcome outcome = verify_digest(a.partial.path(), a.descriptor.sha256);
    if (outcome.kind == VerifyOutcome::Kind::Mismatch) {
        // Nothing tells which bytes are wrong, so none can be kept for a resume.
        a.partial.remove_with(a.marker);
        a.progress(state::Failed{"invalid_input", "checksum mismatch"});
        // The expected digest can be dereferenced because verify_digest answers Mismatch just when
        // one was given.
        throw CoreError::invalid_input(id + " failed its integrity check: expected " +
                                       *a.descriptor.sha256 + ", got " + outcome.computed +
                                       ". The file was deleted.");
    }
    // Both names lie in the same folder, as partial_path changes the extension alone, so this is a
    // rename within one directory. It replaces an existing model file in one step.
    if (::rename(a.partial.path().c_str(), a.model_path.c_str()) != 0)
        fail_io("cannot move", a.partial.path(), errno);
    // The rename itself is on disk before the file is called installed.
    if (const platform::Fd folder = platform::open_fd(a.model_path.parent_path(), O_RDONLY);
        folder.valid())
        (void)::fsync(folder.get());
    // The marker goes after the rename, when the partial bytes it described are gone. One left
    // behind does no harm to partial_download_info, which wants a partial file first.
    std::error_code ignored;
    fs::remove(a.marker, ignored);
    store::write_sidecar(a.model_path, a.descriptor, outcome);
    a.progress(state::Done{});
    return a.model_path;
}

// One attempt, from deciding where to start to the installed file.
fs::path run_attempt(const Attempt& a, bool restart) {
    // Must come before the transfer is built: it settles the range to ask for and clears bytes
    // that cannot be used.
    const std::optional<std::uint64_t> resume_at = resume_point(a, restart);

    a.progress(state::Queued{});
    std::optional<Transfer> transfer;
    try {
        // Starting the reader thread can fail with std::system_error when the system has no thread
        // to give; callers get a CoreError instead.
        transfer.emplace(a.agent, a.url, resume_at, a.cancel, a.stall_timeout);
    } catch (const std::system_error& error) {
        throw CoreError::io(std::string("cannot start the download: ") + error.what());
    }

    const message::Head head = receive_head(a, *transfer);
    const BodyPlan plan = plan_body(a, head, resume_at);
    // After plan_body, which supplies the total and may refuse the answer, and before the body, so
    // bytes from an interrupted transfer have a marker beside them.
    record_marker(a, plan);
    // Taken after the head has arrived, so a server slow to answer does not pull the reported rate
    // down.
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t received = receive_body(a, *transfer, plan, started);
    // Ended here rather than on return: hashing a large file takes a while and needs nothing from
    // the network.
    transfer.reset();
    fs::path installed = verify_and_install(a);
    core::log::info(
        kLogTarget, "model downloaded and verified",
        {{"model", a.descriptor.id},
         {"bytes", received},
         {"resumed_from", plan.offset},
         {"seconds", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::steady_clock::now() - started)
                                                    .count())}});
    return installed;
}

// Must follow the names built by partial_path and marker_path, or the sweep would overlook them.
bool is_partial_name(std::string_view name) {
    return name.ends_with(".gguf.part") || name.ends_with(".gguf.part.meta");
}

// Whether a transfer holds the file: its lock cannot be taken.
bool held_by_transfer(const fs::path& path) {
    const platform::Fd fd = platform::open_fd(path, O_RDONLY | O_NONBLOCK);
    // A file that cannot be opened counts as not held; the removal that follows in the sweep then
    // succeeds or fails by itself.
    if (!fd.valid()) return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

#ifdef SORVANEL_TESTING
namespace {
std::mutex g_ca_mutex;
std::string g_ca_file;  // guarded by g_ca_mutex
}  // namespace

void set_ca_file_for_testing(std::string ca_file) {
    std::lock_guard lock(g_ca_mutex);
    g_ca_file = std::move(ca_file);
}
#endif

HttpAgent http_agent(std::string_view product, std::string_view version) {
    HttpAgent agent;
    agent.user_agent = {std::string(product), std::string(version)};
#ifdef SORVANEL_TESTING
    // Held until the return, so the path is copied while no other thread can be setting it. A path
    // set through set_ca_file_for_testing wins over the environment.
    std::lock_guard lock(g_ca_mutex);
    agent.ca_file = g_ca_file;
    // A program started by a test trusts the test's loopback hub, as the hub
    // base of the catalogue follows SORVANEL_TEST_HUB_BASE.
    if (const char* ca = std::getenv("SORVANEL_TEST_CA_FILE"); agent.ca_file.empty() && ca && *ca)
        agent.ca_file = ca;
#endif
    return agent;
}

// The keys must stay in step with parse_marker; renaming one would make markers already on disk
// unreadable, and their downloads would start over.
std::string marker_to_text(const PartialMarker& marker) {
    core::json::Json out = core::json::Json::object();
    out["url"] = marker.url;
    out["total_bytes"] = core::json::opt(marker.total_bytes);
    out["sha256"] = core::json::opt(marker.sha256);
    out["started_at"] = marker.started_at;
    return core::json::dump_compact(out);
}

std::optional<PartialMarker> parse_marker(std::string_view text) {
    try {
        const auto doc = core::json::parse_strict(text);
        const core::json::ObjectReader o(doc);
        PartialMarker marker;
        marker.url = o.string("url");
        marker.total_bytes = o.opt_u64("total_bytes");
        marker.sha256 = o.opt_string("sha256");
        marker.started_at = o.i64("started_at");
        return marker;
    } catch (const core::json::JsonError&) {
        return std::nullopt;
    }
}

// Replaces just the last extension, so "tiny.gguf" becomes "tiny.gguf.part"; replace_extension
// adds the dot itself.
fs::path partial_path(const fs::path& model_path) {
    return fs::path(model_path).replace_extension("gguf.part");
}

// Here the last extension is ".part", so "tiny.gguf.part" becomes "tiny.gguf.part.meta".
fs::path marker_path(const fs::path& model_path) {
    return partial_path(model_path).replace_extension("part.meta");
}

std::string_view state_word(const DownloadState& state) {
    static constexpr std::array<std::string_view, 6> kWords{"queued", "downloading", "verifying",
                                                            "done",   "cancelled",   "failed"};
    // The words are picked by position, so they must stand in the order of the alternatives of
    // DownloadState. Reordering the variant without this table would give wrong words with no
    // compile error.
    return kWords[state.index()];
}

// Refuses what needs no network first, then locks the partial file and runs up to kAttempts
// attempts under that one lock. A stall alone leads to another attempt; other errors leave at
// once.
fs::path fetch_model(const HttpAgent& agent, const ModelDescriptor& descriptor,
                     const fs::path& folder, const std::atomic<bool>& cancel,
                     const DownloadOptions& options, const Progress& progress) {
    const std::string& id = descriptor.id;
    if (!descriptor.download_url) throw CoreError::unsupported(id + " has no download url");
    const std::string& url = *descriptor.download_url;
    if (!url.starts_with("https://"))
        throw CoreError::invalid_input("refusing to download " + id + " over a non-https url");
    // An early check with the size from the descriptor, before a folder is made or a connection
    // opened. plan_body checks again once the server has answered.
    if (descriptor.file_size_bytes)
        ensure_free_space(descriptor.file_size_bytes, 0, options.free_disk_bytes, id);
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw CoreError::io("cannot create " + folder.string() + ": " + ec.message());
    }
    const fs::path model_path = store::model_path_for_id(folder, id);
    const fs::path marker = marker_path(model_path);
    PartialFile partial(partial_path(model_path), id);

    const Attempt attempt{
        agent,      descriptor, url,
        model_path, marker,     partial,
        cancel,     options,    options.stall_timeout.value_or(kDefaultStallTimeout),
        progress};
    bool restart = options.restart;
    for (int number = 1;; ++number) {
        try {
            return run_attempt(attempt, restart);
        } catch (const CoreError& error) {
            const bool stalled =
                error.display().find("the connection stalled") != std::string::npos;
            // The flag is read again because a cancel may arrive together with the stall, and
            // another attempt would then be unwanted. Attempts count from 1, so the one numbered
            // kAttempts passes its error on.
            if (number < kAttempts && stalled && !cancel) {
                core::log::warn(kLogTarget, "download stalled; resuming",
                                {{"model", id}, {"attempt", number}});
                // A restart asked for by the caller applies to the first attempt. Kept on, it
                // would throw away the bytes received before the stall.
                restart = false;
                continue;
            }
            // An empty partial file tells nothing; it goes while it is locked.
            std::error_code ignored;
            // The existence test comes first because a failed digest or the size limit has already
            // deleted the file. The partial object is still alive here, so the lock is still held.
            if (fs::exists(partial.path(), ignored) && fs::file_size(partial.path(), ignored) == 0)
                fs::remove(partial.path(), ignored);
            throw;
        }
    }
}

core::json::Json to_json(const PartialDownload& partial) {
    core::json::Json out = core::json::Json::object();
    out["model_id"] = partial.model_id;
    out["received_bytes"] = partial.received_bytes;
    out["total_bytes"] = core::json::opt(partial.total_bytes);
    out["started_at"] = partial.started_at;
    return out;
}

std::optional<PartialDownload> partial_download_info(const fs::path& folder, std::string_view id) {
    try {
        const fs::path model_path = store::model_path_for_id(folder, id);
        std::error_code ec;
        const auto size = fs::file_size(partial_path(model_path), ec);
        // The size comes from the file, since the marker is written before the first byte and
        // records no progress. A missing or empty file means there is nothing to resume.
        if (ec || size == 0) return std::nullopt;
        const auto text = platform::try_read_file(marker_path(model_path), 65'536);
        const auto marker = text ? parse_marker(*text) : std::nullopt;
        // Bytes without a readable marker would be cut by resume_point, so they are not offered as
        // a download to continue.
        if (!marker) return std::nullopt;
        return PartialDownload{std::string(id), size, marker->total_bytes, marker->started_at};
    } catch (const CoreError&) {
        return std::nullopt;  // an id that names no file in the folder
    }
}

void remove_partial_files(const fs::path& folder, std::string_view id) {
    const fs::path model_path = store::model_path_for_id(folder, id);
    const fs::path partial = partial_path(model_path);
    // Held locked while the two files go, so no transfer starts on them.
    const platform::Fd fd = platform::open_fd(partial, O_RDONLY | O_NONBLOCK);
    if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        throw CoreError::invalid_input(std::string(id) +
                                       " is still downloading; stop the download first");
    for (const fs::path& path : {partial, marker_path(model_path)}) {
        // A file that is already gone is what was wanted, so calling this twice, or with one of
        // the two files missing, is no error.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_io("cannot remove", path, errno);
    }
}

std::size_t sweep_abandoned_partials(const fs::path& folder) {
    return sweep_abandoned_partials(folder, fs::file_time_type::clock::now());
}

std::size_t sweep_abandoned_partials(const fs::path& folder, fs::file_time_type now) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // The converted name serves for the suffix test alone. Removal uses the original path, so
        // a file name that is not valid UTF-8 still works.
        const std::string name = core::text::from_utf8_lossy(it->path().filename().native());
        if (!is_partial_name(name)) continue;
        std::error_code time_ec;
        const auto written = it->last_write_time(time_ec);
        // A file exactly at the age limit stays, and so does one whose time cannot be read.
        if (time_ec || now - written <= std::chrono::seconds(kAbandonedAfterSeconds)) continue;
        // Age alone does not prove that a file is abandoned: a transfer just resuming old bytes
        // may not have written yet, but it holds the lock.
        if (name.ends_with(".part") && held_by_transfer(it->path())) continue;
        std::error_code remove_ec;
        // fs::remove answers false when the file has already gone, so the count covers what this
        // call removed.
        if (fs::remove(it->path(), remove_ec) && !remove_ec) {
            core::log::info(kLogTarget, "removed an abandoned partial download",
                            {{"path", it->path().string()}});
            ++removed;
        }
    }
    return removed;
}

void ensure_free_space(std::optional<std::uint64_t> total, std::uint64_t received,
                       std::optional<std::uint64_t> free_disk_bytes, std::string_view id) {
    // Without both figures there is nothing to compare, and the download goes on.
    if (!free_disk_bytes || !total) return;
    // Subtracting without the test would wrap round to a huge number when more has been received
    // than the total. Adding the reserve is capped below for the same reason.
    const std::uint64_t still = *total > received ? *total - received : 0;
    const std::uint64_t need = still > std::numeric_limits<std::uint64_t>::max() - kFreeSpaceReserve
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : still + kFreeSpaceReserve;
    if (need > *free_disk_bytes)
        throw CoreError::invalid_input(std::string(id) + " needs " + std::to_string(need / kMiB) +
                                       " MB and this disk has " +
                                       std::to_string(*free_disk_bytes / kMiB) +
                                       " MB free. Free up space or choose a smaller model.");
}

std::optional<std::uint64_t> parse_header_number(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    // from_chars takes no plus sign, so one is removed by hand: "+5" reads as 5 and "++5" is
    // refused.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The whole text must be the number: "12 " and "12a" are refused, as is a value too large for
    // 64 bits.
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return number;
}

std::string sha256_file(const fs::path& path) {
    // The stop function never says yes, so the call either throws or returns a digest and the
    // optional is never empty.
    return *sha256_file_unless(path, [] { return false; });
}

std::optional<std::string> sha256_file_unless(const fs::path& path,
                                              const std::function<bool()>& stop) {
    const platform::Fd fd = platform::open_fd(path, O_RDONLY);
    if (!fd.valid()) throw core::io_error_with_context("cannot open " + path.string(), errno);
    // Model files are read once from start to end; let the kernel read ahead.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    core::Sha256 digest;

    std::vector<unsigned char> piece(kPieceSize);
    for (;;) {
        // Asked before each read, so a stop takes effect within one piece of kPieceSize bytes.
        if (stop()) return std::nullopt;
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw core::io_error_with_context("cannot read " + path.string(), errno);
        }
        if (n == 0) break;
        digest.update(piece.data(), static_cast<std::size_t>(n));
    }
    return digest.finish();
}

VerifyOutcome verify_digest(const fs::path& path, const std::optional<std::string>& expected) {
    std::string computed = sha256_file(path);
    // The file is hashed even with nothing to compare against, so the outcome still carries the
    // computed digest.
    if (!expected) return VerifyOutcome::no_trusted_checksum(std::move(computed));
    // The expected digest is lowered before the comparison, so one written in capitals still
    // matches.
    if (expected->size() == computed.size() && core::text::ascii_lower(*expected) == computed)
        return VerifyOutcome::verified(std::move(computed));
    return VerifyOutcome::mismatch(*expected, std::move(computed));
}

}  // namespace sorvanel::models::download
