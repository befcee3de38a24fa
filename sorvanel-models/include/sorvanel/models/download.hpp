#pragma once

// Bringing model files into the models folder, and the digest routines that
// downloads, re-verification and the inference runtime share: a file's
// SHA-256 and its comparison with the digest a descriptor trusts.
//
// A download lands in stem.gguf.part beside the final file, with its marker
// stem.gguf.part.meta saying which address and digest the bytes belong to, so
// an interrupted transfer resumes with a Range request. The transfer holds an
// exclusive lock on the partial file for its whole course: two processes (the
// window and a console run) never write one partial file, and nothing removes
// a partial file that someone is still writing.

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/descriptor.hpp"
#include "sorvanel/platform/user_agent.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sorvanel::models::download {

inline constexpr std::string_view kLogTarget = "sorvanel_models::download";

// Files are read and hashed in pieces of this size.
inline constexpr std::size_t kPieceSize = 262'144;
// The largest model file accepted (exactly this size is accepted).
inline constexpr std::uint64_t kSizeLimit = 68'719'476'736;
// Kept free on the disk beyond the bytes still to come.
inline constexpr std::uint64_t kFreeSpaceReserve = 2'147'483'648;
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{60'000};
inline constexpr int kAttempts = 3;
// How long the transfer loop waits for the next piece before it looks at the
// cancel flag and the stall rule again.
inline constexpr std::chrono::milliseconds kPieceWait{250};
inline constexpr std::size_t kChannelCapacity = 8;
// A "downloading" report after every further 2 MiB.
inline constexpr std::uint64_t kProgressStep = 2'097'152;
// Partial files untouched for longer than this are removed at start-up.
inline constexpr std::int64_t kAbandonedAfterSeconds = 604'800;

// The settings of every model download's HTTPS requests.
struct HttpAgent {
    platform::http::UserAgent user_agent;
    std::chrono::seconds connect_timeout{30};
    long max_redirects = 10;
#ifdef SORVANEL_TESTING
    // Test builds only: trust this certificate file in place of the system's
    // store, for a loopback fake. Peer and host checks stay on. `http_agent`
    // takes it from SORVANEL_TEST_CA_FILE when that is set.
    std::string ca_file;
#endif
};

// The agent with the user agent "<product>/<version>".
HttpAgent http_agent(std::string_view product, std::string_view version);

#ifdef SORVANEL_TESTING
// Test builds only: every agent `http_agent` makes from now on trusts this
// certificate file, so a program started by a test reaches its loopback
// stand-in hub; an empty text removes it.
void set_ca_file_for_testing(std::string ca_file);
#endif

// What the marker of a partial file records.
struct PartialMarker {
    std::string url;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> sha256;
    std::int64_t started_at = 0;

    bool operator==(const PartialMarker&) const = default;
};

// Compact JSON: {"url","total_bytes","sha256","started_at"}.
std::string marker_to_text(const PartialMarker& marker);
// Nothing when the text is not a marker (missing or repeated member, wrong
// type, not JSON). Unknown members are skipped.
std::optional<PartialMarker> parse_marker(std::string_view text);

// stem.gguf → stem.gguf.part, stem.gguf.part.meta.
std::filesystem::path partial_path(const std::filesystem::path& model_path);
std::filesystem::path marker_path(const std::filesystem::path& model_path);

struct DownloadOptions {
    // Free bytes on the disk of the models folder, measured once by the
    // caller; none switches the free-space rule off.
    std::optional<std::uint64_t> free_disk_bytes;
    // No data for this long fails an attempt as stalled; none means 60 s.
    std::optional<std::chrono::milliseconds> stall_timeout;
    // Discard a kept partial download and start from byte 0.
    bool restart = false;
};

// The progress of one download, in the order it is reported.
namespace state {
struct Queued {};
struct Downloading {
    std::uint64_t received_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::uint64_t bytes_per_second = 0;
    bool operator==(const Downloading&) const = default;
};
struct Verifying {};
struct Done {};
struct Cancelled {};
struct Failed {
    std::string code;
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace state
using DownloadState = std::variant<state::Queued, state::Downloading, state::Verifying, state::Done,
                                   state::Cancelled, state::Failed>;

// "queued", "downloading", "verifying", "done", "cancelled", "failed".
std::string_view state_word(const DownloadState& state);

// Called on the downloading thread with each state; must return quickly.
using Progress = std::function<void(const DownloadState&)>;

// Downloads the descriptor's file into `folder`, checks it and installs it
// with its sidecar; answers the installed stem.gguf. `cancel` may be set from
// any thread at any time, also while the request waits for its answer. Throws
// CoreError; InvalidInput "<id> is already downloading" when another process
// or thread holds the partial file. See download.cpp for the steps.
std::filesystem::path fetch_model(const HttpAgent& agent, const ModelDescriptor& descriptor,
                                  const std::filesystem::path& folder,
                                  const std::atomic<bool>& cancel, const DownloadOptions& options,
                                  const Progress& progress);

// A kept partial download.
struct PartialDownload {
    std::string model_id;
    std::uint64_t received_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::int64_t started_at = 0;

    bool operator==(const PartialDownload&) const = default;
};
// {"model_id","received_bytes","total_bytes","started_at"}
core::json::Json to_json(const PartialDownload& partial);

// Nothing when the partial file is missing or empty or its marker does not
// read. Never throws.
std::optional<PartialDownload> partial_download_info(const std::filesystem::path& folder,
                                                     std::string_view id);

// Removes the partial file, then the marker; a missing file is skipped.
// Throws InvalidInput "<id> is still downloading; stop the download first"
// when a transfer holds the partial file, Io "cannot remove <path>: <error>".
void remove_partial_files(const std::filesystem::path& folder, std::string_view id);

// Removes "*.gguf.part" and "*.gguf.part.meta" files directly in the folder
// that were last written more than seven days before `now`, except a partial
// file a transfer still holds; answers how many were removed. Never throws.
std::size_t sweep_abandoned_partials(const std::filesystem::path& folder);
std::size_t sweep_abandoned_partials(const std::filesystem::path& folder,
                                     std::filesystem::file_time_type now);

// Throws InvalidInput "<id> needs N MB and this disk has M MB free. …" when
// the bytes still to come plus the reserve exceed the free space.
void ensure_free_space(std::optional<std::uint64_t> total, std::uint64_t received,
                       std::optional<std::uint64_t> free_disk_bytes, std::string_view id);

// A Content-Length or the part after "/" of a Content-Range: printable ASCII
// and tabs only, then an unsigned 64-bit decimal with at most one leading
// "+". Anything else ("*", empty, overflow) is no number.
std::optional<std::uint64_t> parse_header_number(std::string_view value);

// SHA-256 of the whole file as 64 lower-case hexadecimal digits. Throws Io
// "cannot open <path>: <error>" or "cannot read <path>: <error>".
std::string sha256_file(const std::filesystem::path& path);
// The same, asking `stop` between pieces: nothing once it answers true, so a
// caller that gives up never waits for the rest of a multi-gigabyte file.
std::optional<std::string> sha256_file_unless(const std::filesystem::path& path,
                                              const std::function<bool()>& stop);

// Hashes the file and compares the digest with `expected`: no expected digest
// gives no trusted checksum; the same length and the same digits with ASCII
// letters matched regardless of case give verified; anything else a
// mismatch. Throws what sha256_file throws.
VerifyOutcome verify_digest(const std::filesystem::path& path,
                            const std::optional<std::string>& expected);

}  // namespace sorvanel::models::download
