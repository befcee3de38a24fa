#pragma once

// PDF text comes from a short-lived child: the program starts itself again
// in its worker mode, the worker extracts the text and prints one reply
// line, and the parent reads that line. A crash, a hang or a runaway
// allocation inside the PDF library ends only the child, which runs under
// kernel limits on memory and processor time and is killed when it runs
// past the time limit. This header holds both sides: the worker's command
// line and reply, the parent's read with its failures, and the in-process
// fallback for a program that cannot find its own executable.

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/units.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvanel::platform {
class Fd;
}

namespace sorvanel::documents::pdf {

inline constexpr std::string_view kWorkerWord = "__sorvanel-pdf-worker";
inline constexpr std::string_view kReplyPrefix = "SORVANEL-PDF-REPLY ";
inline constexpr std::chrono::seconds kTimeLimit{90};
inline constexpr std::chrono::milliseconds kPollInterval{20};
inline constexpr std::size_t kMaxWorkerOutput = 256 * core::kMiB;
inline constexpr int kUsageStatus = 2;
// A long document's pages are read on up to this many threads at once.
inline constexpr std::size_t kWorkerThreads = 4;

// Whole text (one entry) or one entry per page.
enum class Mode { Text, Pages };

// Why a PDF could not be read.
struct Failure {
    enum class Kind { Unreadable, ReaderGaveUp, TimedOut };
    Kind kind = Kind::ReaderGaveUp;
    std::string detail;  // for Unreadable only

    static Failure unreadable(std::string detail) { return {Kind::Unreadable, std::move(detail)}; }
    static Failure reader_gave_up() { return {Kind::ReaderGaveUp, {}}; }
    static Failure timed_out() { return {Kind::TimedOut, {}}; }
    bool operator==(const Failure&) const = default;
};

// The texts, or why there are none.
using PdfResult = std::variant<std::vector<std::string>, Failure>;

// What the worker prints: exactly one of the two is present.
struct WorkerReply {
    std::optional<std::vector<std::string>> pages;
    std::optional<Failure> failure;
};

// Stores the program's own executable once; later calls change nothing.
// Until it is set, PDFs are read inside the calling process. Once it is
// set, the worker is started from /proc/self/exe (see `WorkerLaunch`); the
// path itself only says that the program could find itself. A
// worker that fails or runs out of time is never followed by a second read
// in-process, so a file is never waited on twice.
void set_worker_executable(std::string path);  // any thread
std::optional<std::string> worker_executable();

// How a worker is started. The default starts the running program's own
// image through /proc/self/exe, so a binary replaced on disk by a rebuild
// is never the one that answers.
struct WorkerLaunch {
    std::string program = "/proc/self/exe";
    std::chrono::milliseconds time_limit = kTimeLimit;
    // Enough for a large document's text layout; a file that makes the
    // library allocate without end fails here instead of taking the machine.
    std::uint64_t address_space_limit = 4 * core::kGiB;
    // Processor time adds up over the worker's threads; the wall-clock
    // limit above is the one a user meets.
    std::uint64_t cpu_seconds_limit = 90 * kWorkerThreads;
};

// Whether this build applies the address-space limit (sanitized builds cannot).
bool address_space_limit_applies();

// Opens `path` as the readers open files and reads it through the worker
// (or in-process when no executable is recorded). Blocks until done.
PdfResult read_pdf(const std::filesystem::path& path, Mode mode);
// The same for a file the caller has opened and checked; the worker reads
// this descriptor as its standard input and never looks the name up.
PdfResult read_pdf(const platform::Fd& file, Mode mode);
// The same given no more than `time_limit` (nor more than the usual limit):
// a caller that reads one file in several tries shares one deadline among
// them. Nothing left is TimedOut at once. A read in-process has no limit.
PdfResult read_pdf(const platform::Fd& file, Mode mode, std::chrono::milliseconds time_limit);
// How long one `read_pdf` may take: kTimeLimit, or the tests' launch limit.
std::chrono::milliseconds read_time_limit();
#ifdef SORVANEL_TESTING
// Tests only: every `read_pdf` starts its worker this way (none: as usual),
// so a caller's handling of a hanging worker can be met in seconds.
void set_launch_for_testing(std::optional<WorkerLaunch> launch);
#endif

// One worker with an explicit launch, whatever the record holds. In a
// sanitized build the address-space limit is not applied.
PdfResult read_pdf_with(const WorkerLaunch& launch, const platform::Fd& file, Mode mode);

// The InvalidInput error the user sees for `failure`, naming the file.
core::CoreError failure_message(const Failure& failure, std::string_view name);

// The extractor in the calling process: Unreadable or ReaderGaveUp, never
// TimedOut, and no time limit.
PdfResult extract_in_process(const std::filesystem::path& path, Mode mode);
PdfResult extract_in_process(const platform::Fd& file, Mode mode);

// The worker mode. `args` are the process arguments after the program
// name, the worker word first. Returns the exit status.
int run_worker(std::span<const std::string> args);

// The reply body as compact JSON, "pages" before "failure".
std::string encode_reply(const WorkerReply& reply);
// Decodes the text after the prefix. Throws an InvalidInput `core::CoreError`.
WorkerReply read_worker_reply(std::string_view body);
// The outcome a worker's whole standard output stands for, after it exited
// successfully: its first reply line decoded, or ReaderGaveUp.
PdfResult decode_worker_output(std::string_view output);

}  // namespace sorvanel::documents::pdf
