#include "run.hpp"

// A capability call runs in a short-lived worker process, so that nothing a
// module does to the interpreter (a crash, a stack or memory exhausted, a
// loop that never reaches a check) can reach this program. The worker is
// started with its kernel limits already set, gets the module, the input and
// the host functions' names in one frame, and asks for each host call over
// the socket; the gate, the permissions, the budget and every service stay
// here. Nothing the worker sends is trusted: each frame's size is checked
// against a cap before it is read, and a frame that does not fit the
// exchange ends the run like a crash does. The run's time counts from the
// worker's start, so preparing the module counts too; time spent here
// answering host calls does not.

#include "sorvanel/core/companion.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/sanitizer.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/plugin_host/host_functions.hpp"
#include "sorvanel/plugin_host/worker_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvanel::plugin_host {
namespace {

using core::CoreError;
using Clock = std::chrono::steady_clock;
namespace log = core::log;

constexpr const char* kWorkerLogTarget = "sorvanel_plugin_host::worker";
// The worker has no folder of its own: it lies beside the program, or in
// lib/Sorvanel of an installed tree.
constexpr core::CompanionProgram kWorkerProgram{"SORVANEL_PLUGIN_WORKER", "", kPluginWorkerName};

// Beyond the plug-in's memory limit, the worker's address space holds the
// program's code and libraries, the module and its input, the engine's
// prepared copy of the module and the interpreter's own structures.
constexpr std::uint64_t kWorkerAllowanceBytes = 512ull * 1024 * 1024;
// How long past the run's time-out the worker may take before it is killed:
// the worker's own clock normally ends a long call first, with a clearer
// account of where.
constexpr auto kKillGrace = std::chrono::milliseconds(500);
// Bytes of the worker's standard error kept for the log.
constexpr std::size_t kMaxStderrBytes = 4'096;

std::string stopped_unexpectedly(const std::string& export_name) {
    return fmt::format("plugin call {} failed: the plug-in stopped unexpectedly", export_name);
}

// One run's exchange with its worker over the program's end of the socket.
class Exchange {
public:
    Exchange(platform::Fd socket, std::optional<platform::PipeReader> err,
             Clock::time_point deadline, Clock::time_point hard_deadline)
        : m_socket(std::move(socket)),
          m_stderr(std::move(err)),
          m_deadline(deadline),
          m_hard_deadline(hard_deadline) {}

    // Moves the run's deadline for time spent answering a host call; the
    // session's wall clock still holds.
    void add_host_time(Clock::duration spent) { m_deadline += spent; }

    // False at the deadline.
    bool send(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!wait_for(POLLOUT)) return false;
            const ssize_t n = ::send(m_socket.get(), bytes.data() + done, bytes.size() - done,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) throw worker::ProtocolError("the worker closed its channel");
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Nullopt at the deadline. Throws ProtocolError for a frame past
    // `max_payload` or a channel closed mid-frame.
    std::optional<worker::Frame> receive(std::size_t max_payload) {
        char header[worker::kFrameHeaderBytes];
        if (!read_exact(header, sizeof header)) return std::nullopt;
        const auto [type, length] = worker::decode_header(header, max_payload);
        worker::Frame frame{type, std::string(length, '\0')};
        if (!read_exact(frame.payload.data(), length)) return std::nullopt;
        return frame;
    }

    bool timed_out() const { return m_timed_out; }
    const std::string& stderr_tail() const { return m_stderr_tail; }

    // The rest of standard error, once the worker has ended.
    void drain_stderr() {
        if (!m_stderr) return;
        char buffer[1024];
        while (const auto n = m_stderr->read_some(buffer, sizeof buffer)) {
            if (*n == 0) break;
            keep_stderr(buffer, *n);
        }
    }

private:
    bool read_exact(char* buffer, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            if (!wait_for(POLLIN)) return false;
            const ssize_t n = ::recv(m_socket.get(), buffer + done, size - done, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) throw worker::ProtocolError("the worker closed its channel");
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Waits until the socket is ready for `events`, reading standard error
    // meanwhile; false at the deadline.
    bool wait_for(short events) {
        for (;;) {
            const auto now = Clock::now();
            const auto deadline = std::min(m_deadline, m_hard_deadline);
            if (now >= deadline) {
                m_timed_out = true;
                return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            pollfd fds[2] = {{m_socket.get(), events, 0},
                             {m_stderr ? m_stderr->fd() : -1, POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
            if (ready < 0 && errno != EINTR)
                throw worker::ProtocolError("cannot wait for the worker: " +
                                            core::io_error_text(errno));
            if (ready <= 0) continue;
            if (fds[1].revents != 0) read_stderr();
            if (fds[0].revents != 0) return true;
        }
    }

    void read_stderr() {
        char buffer[1024];
        const auto n = m_stderr->read_some(buffer, sizeof buffer);
        if (!n || *n == 0) {
            m_stderr.reset();
            return;
        }
        keep_stderr(buffer, *n);
    }

    void keep_stderr(const char* bytes, std::size_t size) {
        m_stderr_tail.append(bytes, size);
        if (m_stderr_tail.size() > kMaxStderrBytes)
            m_stderr_tail.erase(0, m_stderr_tail.size() - kMaxStderrBytes);
    }

    platform::Fd m_socket;
    std::optional<platform::PipeReader> m_stderr;
    Clock::time_point m_deadline;
    Clock::time_point m_hard_deadline;
    bool m_timed_out = false;
    std::string m_stderr_tail;
};

// The module's log lines, written to this program's log under the engine's
// target, at most as many per run as the engine allows per call.
class LogRelay {
public:
    void write(const worker::LogLine& line) {
        ++m_lines;
        if (m_lines > kMaxLines) {
            if (m_lines == kMaxLines + 1)
                log::warn(kEngineTarget, "plugin log lines dropped for this call",
                          {{"limit", kMaxLines}});
            return;
        }
        std::string text = line.text;
        if (text.size() > kMaxChars) text.resize(kMaxChars);
        log::write(static_cast<log::Level>(line.level), kEngineTarget, "plugin log",
                   {{"text", text}});
    }

private:
    static constexpr int kMaxLines = 64;
    static constexpr std::size_t kMaxChars = 2'000;
    static constexpr const char* kEngineTarget = "sorvanel_plugin_host::engine";
    int m_lines = 0;
};

}  // namespace

std::optional<std::filesystem::path> find_plugin_worker() {
    const core::EnvOverride named = core::env_path_override(kWorkerProgram.env_var);
    if (named.state == core::EnvOverride::State::Refused)
        log::warn(kWorkerLogTarget,
                  "ignoring SORVANEL_PLUGIN_WORKER: only an absolute path is used",
                  {{"path", core::text::from_utf8_lossy(named.path)}});
    const core::CompanionSearch search =
        core::find_companion(kWorkerProgram, named, platform::own_executable_path());
    if (!search.path) return std::nullopt;
    return std::filesystem::path(*search.path);
}

namespace detail {

bool worker_address_space_limited() { return !core::kUnderSanitizer; }

std::string call_in_worker(const std::filesystem::path& program, const SessionLimits& limits,
                           std::string_view module, const std::string& export_name,
                           const std::string& input,
                           const std::shared_ptr<SharedSession>& session) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw CoreError::io("cannot start the plug-in worker: " + core::io_error_text(errno));
    platform::Fd ours(pair[0]);
    platform::Fd theirs(pair[1]);

    platform::SpawnOptions options;
    options.program = program.string();
    options.stdin_from = &theirs;
    options.stdout_mode = platform::Output::Null;
    options.stderr_mode = platform::Output::Pipe;
    const std::uint64_t memory_bytes = std::uint64_t{limits.memory_pages} * 65'536;
    // A sanitized build reserves terabytes of address space for its shadow
    // memory before main runs; there the other limits are the only bounds.
    if (!core::kUnderSanitizer) options.address_space_limit = memory_bytes + kWorkerAllowanceBytes;
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.timeout);
    options.cpu_time_limit = static_cast<std::uint64_t>(timeout.count() / 1000 + 2);

    const auto started = Clock::now();
    std::optional<platform::Child> child;
    try {
        child.emplace(platform::spawn(options));
    } catch (const platform::SpawnError& e) {
        throw CoreError::plugin(fmt::format("cannot start the plug-in worker: {}", e.message()));
    }
    // Only the worker holds its end now, so its end closing means it ended.
    theirs.reset();
    Deadline wall_deadline;
    {
        auto lock = session->lock();
        if (!lock) throw lock_poisoned();
        wall_deadline = (*lock)->deadline;
    }
    Exchange exchange(std::move(ours), child->take_stderr(), started + timeout + kKillGrace,
                      wall_deadline);

    worker::StartRequest start;
    start.memory_pages = limits.memory_pages;
    start.timeout_ms = static_cast<std::uint64_t>(timeout.count());
    start.export_name = export_name;
    start.input = input;
    for (const HostFunctionRow& row : kHostFunctions) start.host_functions.emplace_back(row.name);

    // Every frame the worker may send is bounded by what the module could
    // hold: its memory limit, plus room for the frame's own fields.
    const std::size_t max_payload = memory_bytes + 4'096;
    LogRelay log_relay;
    std::optional<worker::DoneReport> done;
    std::string broken;
    try {
        if (exchange.send(worker::encode_start_frame(start, module))) {
            while (!done) {
                std::optional<worker::Frame> frame = exchange.receive(max_payload);
                if (!frame) break;
                switch (frame->type) {
                    case worker::FrameType::HostCall: {
                        const worker::HostCallRequest call =
                            worker::decode_host_call(frame->payload, max_payload);
                        const auto entered = Clock::now();
                        HostCallReply reply =
                            answer_host_call(*session, call.function, call.request);
                        exchange.add_host_time(Clock::now() - entered);
                        const worker::HostCallAnswer answer{!reply.error,
                                                            reply.error.value_or(reply.answer)};
                        // At the deadline the next receive ends the run.
                        exchange.send(worker::encode_frame(worker::FrameType::HostAnswer,
                                                           worker::encode_host_answer(answer)));
                        break;
                    }
                    case worker::FrameType::Log:
                        log_relay.write(worker::decode_log(frame->payload, max_payload));
                        break;
                    case worker::FrameType::Done:
                        done = worker::decode_done(frame->payload, max_payload);
                        break;
                    default:
                        throw worker::ProtocolError("a frame the worker may not send");
                }
            }
        }
    } catch (const worker::ProtocolError& e) {
        broken = e.what();
    }

    if (!done) {
        child->kill();
        const platform::ExitStatus status = child->wait();
        exchange.drain_stderr();
        if (exchange.timed_out() && broken.empty()) {
            log::warn(kWorkerLogTarget, "stopped a plug-in worker at its deadline",
                      {{"export", export_name}});
            throw CoreError::plugin(
                fmt::format("plugin call {} failed: the run ran past its time-out of {} ms",
                            export_name, timeout.count()));
        }
        log::warn(kWorkerLogTarget, "the plug-in worker stopped unexpectedly",
                  {{"export", export_name},
                   {"status", status.describe()},
                   {"problem", broken},
                   {"stderr", exchange.stderr_tail()}});
        throw CoreError::plugin(stopped_unexpectedly(export_name));
    }
    // The worker exits once it has reported; it has no reason to linger.
    child->kill();
    child->wait();

    switch (done->status) {
        case worker::DoneStatus::BuildFailed:
            throw CoreError::plugin(fmt::format("cannot instantiate plugin: {}", done->text));
        case worker::DoneStatus::NoExport:
            throw CoreError::not_found(
                fmt::format("the module exports no function named {}", export_name));
        case worker::DoneStatus::CallFailed:
            throw CoreError::plugin(
                fmt::format("plugin call {} failed: {}", export_name, done->text));
        case worker::DoneStatus::Ok:
            break;
    }
    if (!core::text::is_valid_utf8(done->text))
        throw CoreError::plugin(
            fmt::format("plugin call {} failed: the output is not valid UTF-8", export_name));
    return std::move(done->text);
}

}  // namespace detail
}  // namespace sorvanel::plugin_host
