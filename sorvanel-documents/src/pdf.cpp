#include "sorvanel/documents/pdf.hpp"

// The parent never trusts the worker further than its exit status and its
// first reply line. The worker gets the file the parent already opened and
// checked as its standard input, runs from the image of the running program
// (/proc/self/exe), under kernel limits on address space and processor time,
// and its output is read while it runs, so a long reply never blocks it on a
// full pipe. When the time limit passes the worker's whole process group is
// killed and reaped, and no reader is left behind: the output is read on the
// calling thread within the same deadline.

#include "pdf_extract.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/sanitizer.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/reader.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::documents::pdf {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

constexpr std::string_view kLogTarget = "sorvanel_documents::pdf";

struct WorkerRecord {
    std::mutex mutex;
    std::optional<std::string> path;  // guarded by mutex
};

WorkerRecord& record() {
    static WorkerRecord instance;
    return instance;
}

std::string_view mode_word(Mode mode) { return mode == Mode::Pages ? "pages" : "text"; }

std::string_view kind_word(Failure::Kind kind) {
    switch (kind) {
        case Failure::Kind::Unreadable:
            return "unreadable";
        case Failure::Kind::ReaderGaveUp:
            return "reader_gave_up";
        case Failure::Kind::TimedOut:
            return "timed_out";
    }
    return "reader_gave_up";
}

json::Json failure_json(const Failure& failure) {
    json::Json object = json::Json::object();
    object["kind"] = kind_word(failure.kind);
    if (failure.kind == Failure::Kind::Unreadable) object["detail"] = failure.detail;
    return object;
}

[[noreturn]] void bad_reply(const std::string& why) {
    throw core::CoreError::invalid_input("the PDF worker's reply is not readable: " + why);
}

Failure read_failure(const json::Json& value) {
    if (!value.is_object()) bad_reply("failure is not an object");
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) bad_reply("failure has no kind");
    const auto detail = value.find("detail");
    const bool has_detail = detail != value.end() && !detail->is_null();
    const std::string& word = kind->get_ref<const std::string&>();
    if (word == "unreadable") {
        if (!has_detail || !detail->is_string()) bad_reply("an unreadable failure needs a detail");
        return Failure::unreadable(detail->get<std::string>());
    }
    if (has_detail) bad_reply("only an unreadable failure has a detail");
    if (word == "reader_gave_up") return Failure::reader_gave_up();
    if (word == "timed_out") return Failure::timed_out();
    bad_reply("unknown failure kind " + word);
}

// The bytes of an opened PDF, from its start and never more than the
// readers' size limit; a failure becomes Unreadable with its text.
std::variant<std::string, Failure> read_checked(const platform::Fd& file) {
    if (::lseek(file.get(), 0, SEEK_SET) < 0)
        return Failure::unreadable("cannot read the file: " + core::io_error_text(errno));
    try {
        return platform::read_file(file, "the file", reader::kMaxFileBytes);
    } catch (const platform::FileError& e) {
        return Failure::unreadable(e.message());
    }
}

// The file at `path`, opened as every reader opens one: without blocking on
// a FIFO, never as our terminal, and only when it is a regular file.
std::variant<platform::Fd, Failure> open_checked(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return Failure::unreadable("the path holds a NUL character");
    platform::Fd file = platform::open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.valid())
        return Failure::unreadable("cannot open the file: " + core::io_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return Failure::unreadable("cannot read the file: " + core::io_error_text(errno));
    if (!S_ISREG(info.st_mode)) return Failure::unreadable("it is not a regular file");
    return file;
}

PdfResult extract_checked(const platform::Fd& file, Mode mode) {
    auto bytes = read_checked(file);
    if (auto* failure = std::get_if<Failure>(&bytes)) return std::move(*failure);
    return detail::extract_from_bytes(std::get<std::string>(bytes), mode);
}

}  // namespace

bool address_space_limit_applies() { return !core::kUnderSanitizer; }

void set_worker_executable(std::string path) {
    std::lock_guard guard(record().mutex);
    if (!record().path) record().path = std::move(path);
}

std::optional<std::string> worker_executable() {
    std::lock_guard guard(record().mutex);
    return record().path;
}

std::string encode_reply(const WorkerReply& reply) {
    json::Json object = json::Json::object();
    object["pages"] = reply.pages ? json::Json(*reply.pages) : json::Json(nullptr);
    object["failure"] = reply.failure ? failure_json(*reply.failure) : json::Json(nullptr);
    return json::dump_compact(object);
}

WorkerReply read_worker_reply(std::string_view body) {
    json::Json root;
    try {
        root = json::parse_strict_value(body);
    } catch (const json::JsonError& e) {
        bad_reply(e.what());
    }
    if (!root.is_object()) bad_reply("it is not an object");
    WorkerReply reply;
    if (const auto pages = root.find("pages"); pages != root.end() && !pages->is_null()) {
        if (!pages->is_array()) bad_reply("pages is not a list");
        std::vector<std::string> texts;
        for (const auto& page : *pages) {
            if (!page.is_string()) bad_reply("a page is not a text");
            texts.push_back(page.get<std::string>());
        }
        reply.pages = std::move(texts);
    }
    if (const auto failure = root.find("failure"); failure != root.end() && !failure->is_null())
        reply.failure = read_failure(*failure);
    return reply;
}

PdfResult decode_worker_output(std::string_view output) {
    const std::string text = core::text::from_utf8_lossy(output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = lf == std::string_view::npos ? rest : rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with(kReplyPrefix)) continue;
        // Only the first reply line counts, whatever follows it.
        try {
            WorkerReply reply = read_worker_reply(line.substr(kReplyPrefix.size()));
            if (reply.failure) return std::move(*reply.failure);
            if (reply.pages) return std::move(*reply.pages);
        } catch (const core::CoreError&) {
            // An unreadable reply is the worker's failure, reported as such below.
        }
        return Failure::reader_gave_up();
    }
    return Failure::reader_gave_up();
}

core::CoreError failure_message(const Failure& failure, std::string_view name) {
    const std::string shown(name);
    switch (failure.kind) {
        case Failure::Kind::Unreadable:
            return core::CoreError::invalid_input(shown + " could not be read: " + failure.detail);
        case Failure::Kind::ReaderGaveUp:
            return core::CoreError::invalid_input(
                shown +
                " is malformed badly enough that its reader gave up. A PDF exported again from "
                "its source application usually works.");
        case Failure::Kind::TimedOut:
            break;
    }
    return core::CoreError::invalid_input(
        shown + " took longer than " + std::to_string(kTimeLimit.count()) +
        " seconds to read and was abandoned. It may be malformed, or simply too complex.");
}

PdfResult extract_in_process(const fs::path& path, Mode mode) {
    auto opened = open_checked(path);
    if (auto* failure = std::get_if<Failure>(&opened)) return std::move(*failure);
    return extract_checked(std::get<platform::Fd>(opened), mode);
}

PdfResult extract_in_process(const platform::Fd& file, Mode mode) {
    return extract_checked(file, mode);
}

PdfResult read_pdf(const fs::path& path, Mode mode) {
    auto opened = open_checked(path);
    if (auto* failure = std::get_if<Failure>(&opened)) return std::move(*failure);
    return read_pdf(std::get<platform::Fd>(opened), mode);
}

#ifdef SORVANEL_TESTING
namespace {
std::mutex g_test_launch_mutex;
std::optional<WorkerLaunch> g_test_launch;  // guarded by g_test_launch_mutex
}  // namespace

void set_launch_for_testing(std::optional<WorkerLaunch> launch) {
    const std::lock_guard lock(g_test_launch_mutex);
    g_test_launch = std::move(launch);
}
#endif

namespace {
// The launch every read starts its worker with, none when it reads in-process.
std::optional<WorkerLaunch> usual_launch() {
#ifdef SORVANEL_TESTING
    {
        const std::lock_guard lock(g_test_launch_mutex);
        if (g_test_launch) return g_test_launch;
    }
#endif
    if (!worker_executable()) return std::nullopt;
    return WorkerLaunch{};
}
}  // namespace

std::chrono::milliseconds read_time_limit() {
    const auto launch = usual_launch();
    return launch ? launch->time_limit : std::chrono::milliseconds(kTimeLimit);
}

PdfResult read_pdf(const platform::Fd& file, Mode mode) {
    auto launch = usual_launch();
    if (!launch) return extract_in_process(file, mode);
    return read_pdf_with(*launch, file, mode);
}

PdfResult read_pdf(const platform::Fd& file, Mode mode, std::chrono::milliseconds time_limit) {
    auto launch = usual_launch();
    if (!launch) return extract_in_process(file, mode);
    if (time_limit <= std::chrono::milliseconds::zero()) return Failure::timed_out();
    launch->time_limit = std::min(launch->time_limit, time_limit);
    return read_pdf_with(*launch, file, mode);
}

PdfResult read_pdf_with(const WorkerLaunch& launch, const platform::Fd& file, Mode mode) {
    platform::SpawnOptions options;
    options.program = launch.program;
    // The worker reads the descriptor; "-" in the place of the path says so.
    options.args = {std::string(kWorkerWord), std::string(mode_word(mode)), "-"};
    options.stdin_from = &file;
    options.stdout_mode = platform::Output::Pipe;
    options.stderr_mode = platform::Output::Null;
    // A sanitized build reserves terabytes of address space for its shadow
    // memory before main runs, so there the processor-time limit and the
    // deadline are the only bounds.
    if (!core::kUnderSanitizer) options.address_space_limit = launch.address_space_limit;
    options.cpu_time_limit = launch.cpu_seconds_limit;
    if (::lseek(file.get(), 0, SEEK_SET) < 0)
        return Failure::unreadable("cannot read the file: " + core::io_error_text(errno));

    std::optional<platform::Child> child;
    try {
        child.emplace(platform::spawn(options));
    } catch (const platform::SpawnError& e) {
        const std::string why = e.os_error() != 0 ? core::io_error_text(e.os_error()) : e.message();
        core::log::warn(kLogTarget, "could not start the PDF worker", {{"error", why}});
        return Failure::unreadable("the PDF reader could not be started: " + why);
    }

    platform::CaptureLimits limits;
    limits.time_limit = launch.time_limit;
    limits.check_interval = kPollInterval;
    limits.keep_bytes = kMaxWorkerOutput;
    std::optional<platform::CapturedOutput> output;
    try {
        output = platform::capture_output(*child, limits);
    } catch (const core::CoreError& e) {
        // Dropping the child kills its process group and reaps it.
        return Failure::unreadable("cannot wait for the PDF reader: " + e.message());
    }
    if (output->end == platform::CaptureEnd::TimedOut) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(launch.time_limit).count();
        core::log::warn(kLogTarget, "stopped a PDF worker that ran too long",
                        {{"seconds", static_cast<std::int64_t>(seconds)}});
        return Failure::timed_out();
    }
    if (!output->status.success()) {
        core::log::warn(kLogTarget, "the PDF worker did not finish cleanly",
                        {{"status", output->status.describe()}});
        return Failure::reader_gave_up();
    }
    return decode_worker_output(output->out);
}

int run_worker(std::span<const std::string> args) {
    const bool usable =
        args.size() >= 3 && args[0] == kWorkerWord && (args[1] == "text" || args[1] == "pages");
    if (!usable) {
        std::fprintf(stderr, "usage: %s text|pages <path>\n", std::string(kWorkerWord).c_str());
        return kUsageStatus;
    }
    const Mode mode = args[1] == "pages" ? Mode::Pages : Mode::Text;

    WorkerReply reply;
    {
        PdfResult result;
        if (args[2] == "-") {
            // The parent's checked descriptor; the name is never looked up again.
            const platform::Fd input(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
            struct stat info {};
            if (!input.valid() || ::fstat(input.get(), &info) != 0 || !S_ISREG(info.st_mode))
                result = Failure::unreadable("standard input is not a regular file");
            else
                result = extract_checked(input, mode);
        } else {
            result = extract_in_process(fs::path(args[2]), mode);
        }
        if (auto* failure = std::get_if<Failure>(&result))
            reply.failure = std::move(*failure);
        else
            reply.pages = std::move(std::get<std::vector<std::string>>(result));
    }

    std::string line;
    try {
        line = "\n" + std::string(kReplyPrefix) + encode_reply(reply) + "\n";
    } catch (const std::exception&) {
        return 1;  // the reply could not be encoded (or not held in memory)
    }
    flockfile(stdout);
    const bool written =
        std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    funlockfile(stdout);
    return written ? 0 : 1;
}

}  // namespace sorvanel::documents::pdf
