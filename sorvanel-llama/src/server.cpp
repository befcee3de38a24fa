/*
 * Spawns a llama.cpp-style server as a child process, waits until it answers /health, and later
 * stops it and reads its /props. start_server turns a load plan into arguments and an environment,
 * spawns the child and starts two detached threads that split its stdout and stderr into lines for
 * one shared OutputRing. The ring supplies the text of an exit error and wakes the readiness loop
 * when a line arrives. Once ready, the child, plan, key and ring move into a RunningBackend, whose
 * destructor ends a child still running. An ownership record is added after the spawn and removed
 * on each way out.
 */
#include "sorvanel/llama/server.hpp"

// A start never hands the key to anyone but our own child: the key travels
// only in the child's environment, and before the first request that carries
// it the listener on the port is checked to be one of the child's own
// sockets, so a program that grabbed the port between our check and the
// child's bind never sees it. Every /health and /props request is bounded,
// so a server that accepts a connection and never answers cannot hold the
// readiness wait past its limit or past a stop request.

#include "loopback_request.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/platform/sockets.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

// POSIX leaves this declaration to the program. It has to stand at global scope: inside a
// namespace it would name a different variable.
extern char** environ;

namespace sorvanel::llama::server {
namespace {

using namespace std::chrono_literals;
namespace log = core::log;
using core::CoreError;
using core::ErrorKind;

// Bytes asked for per pipe read. It does not limit line length, since LineSplitter joins lines
// that span reads.
constexpr std::size_t kReadBuffer = 8192;
// Limit of one /health request, so a silent server delays the next stop check by about this long
// at most.
constexpr auto kHealthLimit = 2s;
constexpr auto kPropsLimit = 10s;
constexpr std::size_t kMaxPropsBytes = std::size_t{10} * 1024 * 1024;
constexpr std::size_t kMaxHealthBytes = std::size_t{64} * 1024;
// Wait for both readers after the child has exited. It needs a bound because a pipe reaches its
// end only when every copy of its write end is closed, and a process the server started may still
// hold one.
constexpr auto kReadersLimit = 2s;
constexpr auto kStopPoll = 50ms;
constexpr auto kMinPollGap = 5ms;
// The kernel ends the server rather than the window when memory runs out.
constexpr std::string_view kOomScoreAdj = "500";
// Inherited variables the server reads before its arguments (LLAMA_ARG_*,
// LLAMA_API_KEY, HF_TOKEN, MTMD_BACKEND_DEVICE and their kin).
constexpr std::array<std::string_view, 3> kServerVariablePrefixes = {"LLAMA_", "HF_", "MTMD_"};

// Follows the shell convention for a death by signal: SIGKILL, number 9, gives 128 + 9 = 137.
int exit_code_of(const platform::ExitStatus& status) {
    if (const auto code = status.code()) return *code;
    return 128 + status.signal().value_or(0);
}

// Measures on the steady clock, so a change of the wall clock cannot make the span negative.
// Fractions are dropped: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - since)
                                          .count());
}

// Ends a started server that will not be handed out: kill, reap, no record.
void abandon(platform::Child& child) {
    // The record goes last, after the child is reaped, so it is still there for as long as the
    // process may be.
    const std::uint32_t pid = child.pid();
    child.kill();
    child.wait();
    ownership::remove_record(pid);
}

std::string list_text(const std::vector<std::string>& names) {
    return "[" + fmt::format("{}", fmt::join(names, ", ")) + "]";
}

// Best effort: a failed write is only logged and the start goes on.
void raise_oom_score(std::uint32_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/oom_score_adj");
    out << kOomScoreAdj;
    // The stream buffers the few bytes, so without this flush the check below would run before the
    // kernel had a chance to refuse them.
    out.flush();
    if (!out) log::debug(kLogTarget, "cannot raise the backend's OOM score", {{"pid", pid}});
}

// Splits a stream into lines for the ring and keeps reading after it stops
// collecting, so the writer never blocks on a full pipe.
class LineSplitter {
public:
    explicit LineSplitter(const std::shared_ptr<OutputRing>& ring) : m_ring(ring) {}

    // Bytes after the last newline stay in m_line for the next call: "ab" and then "c\nd" yields
    // the line "abc" and keeps "d".
    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto newline = bytes.find('\n');
            append(bytes.substr(0, newline));
            if (newline == std::string_view::npos) return;
            finish_line();
            bytes.remove_prefix(newline + 1);
        }
    }
    // Hands over a last line that came without a newline. Call it once, after the final feed.
    void end() {
        if (m_has_partial) finish_line();
    }
    // One way: nothing turns collecting on again, since after lost bytes the following text could
    // start in the middle of a line. A partial line held at that point is dropped too.
    void stop_collecting() { m_collecting = false; }

private:
    void append(std::string_view piece) {
        // Set even when the bytes are discarded below. It tells a line in progress apart from no
        // line at all, which an empty m_line cannot do.
        m_has_partial = true;
        if (!m_collecting || m_line.size() >= kMaxLineBytes) return;
        // Keeps at most kMaxLineBytes of a line and drops the rest up to its newline, so output
        // without newlines cannot grow memory.
        m_line.append(piece.substr(0, kMaxLineBytes - m_line.size()));
    }
    void finish_line() {
        if (m_collecting) {
            // Removes the carriage return of a CRLF ending. At this point a full line drops below
            // the limit and skips the cut handling.
            if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
            // A cut line may end inside a character: back off to its start.
            if (m_line.size() >= kMaxLineBytes) {
                // Continuation bytes have the form 10xxxxxx. For a line cut after E2 82, the first
                // two bytes of a three-byte character, this loop removes 82 and the next step
                // removes E2. A complete multi-byte character at the very end goes the same way.
                while (!m_line.empty() &&
                       (static_cast<unsigned char>(m_line.back()) & 0xC0) == 0x80)
                    m_line.pop_back();
                if (!m_line.empty() && (static_cast<unsigned char>(m_line.back()) & 0x80) != 0)
                    m_line.pop_back();
            }
            if (core::text::is_valid_utf8(m_line)) {
                m_ring->push(std::move(m_line));
            } else {
                // One line that is not valid UTF-8 ends collecting for this whole stream; the
                // other stream has its own splitter and goes on. Reading continues either way.
                m_collecting = false;
            }
        }
        // push may have moved from m_line, so clear also puts it back into a known empty state.
        m_line.clear();
        m_has_partial = false;
    }

    std::shared_ptr<OutputRing> m_ring;
    std::string m_line;
    bool m_has_partial = false;
    bool m_collecting = true;
};

}  // namespace

// Called from both reader threads, so stdout and stderr lines mix in order of arrival. When the
// ring is full the oldest line makes room.
void OutputRing::push(std::string line) {
    {
        const std::lock_guard lock(m_mutex);
        if (m_lines.size() >= kRingLines) m_lines.pop_front();
        m_lines.push_back(std::move(line));
        // Counts every line ever pushed and never falls, unlike the size of m_lines, which stays
        // level once the ring is full. Waiters can therefore still tell that something new came.
        ++m_pushed;
    }
    // Notifies after the lock is released, so a woken waiter does not at once block on the mutex.
    m_grown.notify_all();
}

std::uint64_t OutputRing::pushed() const {
    const std::lock_guard lock(m_mutex);
    return m_pushed;
}

// Returns when the count exceeds seen or the limit passes, without saying which. A line pushed
// between the caller's pushed() and this call already satisfies the condition, so that wake-up
// cannot be missed.
void OutputRing::wait_for_more(std::uint64_t seen, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    m_grown.wait_for(lock, limit, [&] { return m_pushed > seen; });
}

// Returns a copy, so the caller can go through it without the lock while the readers keep pushing.
std::vector<std::string> OutputRing::lines() const {
    const std::lock_guard lock(m_mutex);
    return {m_lines.begin(), m_lines.end()};
}

std::string OutputRing::tail(std::size_t count) const {
    const std::lock_guard lock(m_mutex);
    // The comparison keeps the unsigned subtraction from wrapping. With 5 lines and a count of 2
    // it starts at index 3; with a count of 9 it starts at 0 and takes them all.
    const std::size_t first = m_lines.size() > count ? m_lines.size() - count : 0;
    std::string text;
    for (std::size_t i = first; i < m_lines.size(); ++i) {
        if (i > first) text += '\n';
        text += m_lines[i];
    }
    return text;
}

void ReadersLatch::finished() {
    const std::lock_guard lock(m_mutex);
    --m_remaining;
    m_done.notify_all();
}

// Returns false when the limit passes with a reader still at work.
bool ReadersLatch::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_done.wait_for(lock, limit, [this] { return m_remaining <= 0; });
}

// Body of a reader thread: reads until end of stream or too many errors, then releases the latch.
// The shared ring and latch let it outlive the start_server call that launched it.
void read_output_lines(platform::PipeReader pipe, const std::shared_ptr<OutputRing>& ring,
                       const std::shared_ptr<ReadersLatch>& latch) {
    // A pipe that keeps failing is given up after this many errors in a row.
    constexpr int kMaxReadErrors = 16;
    std::vector<char> buffer(kReadBuffer);
    LineSplitter splitter(ring);
    int errors = 0;
    while (true) {
        const auto count = pipe.read_some(buffer.data(), buffer.size());
        if (!count) {
            // A failed read may have lost bytes, so later text is still drained but no longer
            // collected.
            splitter.stop_collecting();
            if (++errors >= kMaxReadErrors) break;
            continue;
        }
        // Only consecutive failures count, so a single good read allows another full run of
        // errors.
        errors = 0;
        if (*count == 0) break;
        splitter.feed(std::string_view(buffer.data(), *count));
    }
    // The last partial line must reach the ring before the latch is released, because start_server
    // quotes the ring's tail as soon as the latch lets it go.
    splitter.end();
    pipe.close();
    latch->finished();
}

// Name and value become two separate elements; nullopt adds a bare flag such as --no-webui.
void insert_option(ServerArguments& arguments, std::string_view name,
                   std::optional<std::string> value) {
    arguments.args.emplace_back(name);
    if (value) arguments.args.push_back(std::move(*value));
}

void insert_if_accepted(ServerArguments& arguments,
                        const capabilities::BackendCapabilities& capabilities,
                        std::string_view name, std::optional<std::string> value) {
    if (capabilities::accepts(capabilities, name)) {
        insert_option(arguments, name, std::move(value));
    } else {
        // Records the name alone, without its value. start_server copies this list into the plan
        // and logs it.
        arguments.skipped.emplace_back(name);
    }
}

ServerArguments build_arguments(const std::string& model_path, std::uint16_t port,
                                const runtime::LoadPlan& plan,
                                const capabilities::BackendCapabilities& capabilities) {
    ServerArguments arguments;
    // Model, host and port are passed without asking the capabilities: the start cannot do without
    // them, and the polling relies on this address and port.
    insert_option(arguments, "--model", model_path);
    insert_option(arguments, "--host", "127.0.0.1");
    insert_option(arguments, "--port", std::to_string(port));
    insert_if_accepted(arguments, capabilities, "--ctx-size", std::to_string(plan.context_length));
    insert_if_accepted(arguments, capabilities, "--n-gpu-layers", std::to_string(plan.gpu_layers));
    insert_if_accepted(arguments, capabilities, "--threads", std::to_string(plan.threads));
    insert_if_accepted(arguments, capabilities, "--batch-size", std::to_string(plan.batch_size));
    insert_if_accepted(arguments, capabilities, "--ubatch-size", std::to_string(plan.ubatch_size));
    insert_if_accepted(arguments, capabilities, "--parallel", "1");
    insert_if_accepted(arguments, capabilities, "--no-webui");
    insert_if_accepted(arguments, capabilities, "--no-slots");
    // The plan counts model, KV cache and reserve only; the server's own
    // prompt cache (up to 8 GiB of host memory by default) would not fit it.
    insert_if_accepted(arguments, capabilities, "--cache-ram", "0");
    // When the plan has flash attention off, no option is passed and the server's own default
    // applies.
    if (plan.flash_attention) insert_if_accepted(arguments, capabilities, "--flash-attn", "on");
    // F16 passes no option. For another type both halves of the cache must be accepted or neither
    // is set, so keys and values never end up with different types; a refusal is listed once,
    // under the key option.
    if (plan.kv_cache_type != runtime::KvCacheType::F16) {
        const std::string type(runtime::kv_cache_type_word(plan.kv_cache_type));
        if (capabilities::accepts(capabilities, "--cache-type-k") &&
            capabilities::accepts(capabilities, "--cache-type-v")) {
            insert_option(arguments, "--cache-type-k", type);
            insert_option(arguments, "--cache-type-v", type);
        } else {
            arguments.skipped.emplace_back("--cache-type-k");
        }
    }
    return arguments;
}

// Joins two random version 4 UUIDs in hex without dashes: 2 × 16 bytes give 64 characters. Six
// bits of each half are fixed, which leaves 2 × 122 = 244 random bits.
std::string make_api_key() {
    std::string key;
    for (int half = 0; half < 2; ++half) {
        unsigned char bytes[16];
        core::ids::random_bytes(bytes, sizeof bytes);
        // The masks replace only the marker bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
        // becomes 0xBF.
        bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
        bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
        key += core::hex_encode(bytes);
    }
    return key;
}

// Lists changes to the inherited environment, with nullopt marking a variable to drop. It walks
// environ directly, so no other thread may modify the environment meanwhile.
std::vector<platform::EnvChange> server_environment(
    const std::string& api_key, const std::filesystem::path& empty_config_home) {
    std::vector<platform::EnvChange> changes;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // An entry without '=' counts as a name in full, since substr accepts npos as a length.
        const std::string_view name = text.substr(0, text.find('='));
        for (const auto prefix : kServerVariablePrefixes) {
            if (name.starts_with(prefix)) {
                changes.push_back({std::string(name), std::nullopt});
                break;
            }
        }
    }
    changes.push_back({"XDG_CONFIG_HOME", empty_config_home.string()});
    // Comes after the removals: an inherited LLAMA_API_KEY matches a prefix and is already listed
    // for dropping, and this later entry sets the new key.
    changes.push_back({"LLAMA_API_KEY", api_key});
    return changes;
}

// m_pid is read from m_child because the parameter has been moved from by then. Members are
// initialised in declaration order, so m_child has to be declared before m_pid.
RunningBackend::RunningBackend(platform::Child child, std::uint16_t port, runtime::LoadPlan plan,
                               std::string model_id, std::string api_key,
                               std::shared_ptr<OutputRing> output, std::uint64_t load_ms)
    : m_child(std::move(child)),
      m_pid(m_child.pid()),
      m_port(port),
      m_plan(std::move(plan)),
      m_model_id(std::move(model_id)),
      m_api_key(std::move(api_key)),
      m_output(std::move(output)),
      m_load_ms(load_ms) {}

// Ends a child that still runs, then drops the record. CoreError is caught here because an
// exception leaving a destructor would terminate the program.
RunningBackend::~RunningBackend() {
    try {
        if (!m_child.try_wait()) {
            log::warn(kLogTarget, "backend dropped while running; killing it", {{"pid", m_pid}});
            m_child.kill();
            m_child.wait();
        }
    } catch (const CoreError& e) {
        // The Child's own destructor still kills and reaps what runs.
        log::warn(kLogTarget, "cannot tell whether the backend still runs",
                  {{"pid", m_pid}, {"error", e.display()}});
    }
    // After stop_server this is the second removal for the same pid, so removing a record that is
    // already gone has to stay harmless.
    ownership::remove_record(m_pid);
}

// Checks without blocking; nullopt means the child has not ended yet.
std::optional<int> RunningBackend::exit_code() {
    const auto status = m_child.try_wait();
    if (!status) return std::nullopt;
    return exit_code_of(*status);
}

#ifdef SORVANEL_TESTING
namespace {
// Atomic, so a test may set it while another thread is inside start_server.
std::atomic<std::int64_t> g_reader_start_delay_ms{0};
}  // namespace

void set_reader_start_delay_for_testing(std::chrono::milliseconds delay) {
    g_reader_start_delay_ms.store(delay.count());
}
#endif

// Blocks until the server is ready and returns its owner, or throws CoreError. After the spawn,
// the failures handled here first make sure the child is gone and its record removed.
std::unique_ptr<RunningBackend> start_server(const StartRequest& request) {
    const auto stopped = [] { return CoreError(ErrorKind::Runtime, "model loading was stopped"); };
    if (!request.ticket.current()) throw stopped();

    const std::uint16_t port = platform::free_loopback_port();
    // A copy, because the skipped options are added to it and it ends up in the RunningBackend as
    // the plan actually used.
    runtime::LoadPlan plan = request.plan;
    auto arguments = build_arguments(request.model_path, port, plan, request.capabilities);
    plan.skipped_options = arguments.skipped;
    if (!plan.skipped_options.empty()) {
        log::warn(kLogTarget, "this backend build does not accept some planned options",
                  {log::Field::raw("dropped", list_text(plan.skipped_options)),
                   {"backend", request.backend.version}});
    }
    log::info(kLogTarget, "starting the inference backend",
              {{"model", request.model_id},
               {"port", port},
               {"context", plan.context_length},
               {"gpu_layers", plan.gpu_layers},
               {"threads", plan.threads}});

    std::string api_key = make_api_key();
    platform::create_private_folders(request.config_home);
    platform::SpawnOptions options;
    options.program = request.backend.path;
    options.args = std::move(arguments.args);
    options.env = server_environment(api_key, request.config_home);
    options.stdout_mode = platform::Output::Pipe;
    options.stderr_mode = platform::Output::Pipe;
    // The load time covers starting the process and its output readers: on
    // a busy machine those can take longer than the model itself.
    const auto t0 = std::chrono::steady_clock::now();
    // The lambda lets child be initialised straight from spawn while a SpawnError is turned into
    // the CoreError that callers handle.
    platform::Child child = [&] {
        try {
            return platform::spawn(options);
        } catch (const platform::SpawnError& e) {
            throw CoreError(ErrorKind::Runtime, e.message());
        }
    }();
    const std::uint32_t pid = child.pid();
    raise_oom_score(pid);
    ownership::add_record(pid, request.backend.path, port);

    auto ring = std::make_shared<OutputRing>();
    // Two, one for each reader thread below; the count must match the number of threads that call
    // finished().
    auto latch = std::make_shared<ReadersLatch>(2);
#ifdef SORVANEL_TESTING
    std::this_thread::sleep_for(std::chrono::milliseconds(g_reader_start_delay_ms.load()));
#endif
    try {
        platform::start_detached("sorvanel-server-out",
                                 [out = std::move(*child.take_stdout()), ring, latch]() mutable {
                                     read_output_lines(std::move(out), ring, latch);
                                 });
        platform::start_detached("sorvanel-server-err",
                                 [err = std::move(*child.take_stderr()), ring, latch]() mutable {
                                     read_output_lines(std::move(err), ring, latch);
                                 });
    } catch (const std::system_error& e) {
        // The stdout reader may already be running if the second thread failed to start. Killing
        // the child closes its end of the pipe, and the reader's own shares of ring and latch
        // remain valid until it finishes.
        abandon(child);
        throw CoreError(ErrorKind::Runtime,
                        fmt::format("cannot start the backend's output readers: {}", e.what()));
    }

    while (true) {
        // Checked once per round, so a stop request takes effect after at most one health request
        // plus one wait.
        if (!request.ticket.current()) {
            abandon(child);
            throw stopped();
        }
        // Taken before the request: a line logged while the request is under way then counts as
        // new and cuts the wait at the end of this round short.
        const std::uint64_t lines_seen = ring->pushed();
        const auto polled_at = std::chrono::steady_clock::now();
        // Sent without the key, because the listener has not been identified yet.
        const auto health =
            loopback_get(port, "/health", std::nullopt, kHealthLimit, kMaxHealthBytes);
        // Only status 200 counts as ready. A failed connection or another status, such as the 503
        // llama-server gives while loading, leads to another round.
        const bool answered_ok = std::holds_alternative<LoopbackAnswer>(health) &&
                                 std::get<LoopbackAnswer>(health).status == 200;
        std::optional<platform::ExitStatus> ended;
        try {
            // Asked after the request and judged before its answer, so if the child has died and
            // something else replied on the port, the result is an exit error and not a ready
            // server.
            ended = child.try_wait();
        } catch (const CoreError&) {
            // Cannot tell: go on polling, the time limit still holds.
        }
        if (ended) {
            // The exit can be seen before the readers have drained the pipes. This gives the final
            // lines, often the actual cause, time to reach the ring; if the limit passes, the
            // message uses what is there.
            latch->wait_for(kReadersLimit);
            // No abandon here: try_wait has already collected the exit status, so only the record
            // is left to remove.
            ownership::remove_record(pid);
            throw CoreError(
                ErrorKind::Runtime,
                fmt::format("the backend exited with status {} while loading {}. "
                            "Last output:\n{}",
                            exit_code_of(*ended), request.model_id, ring->tail(kExitMessageLines)));
        }
        if (answered_ok) {
            if (!platform::port_listener_is(pid, port)) {
                abandon(child);
                throw CoreError(
                    ErrorKind::Runtime,
                    fmt::format("another program answers on the backend's port {}", port));
            }
            break;
        }
        // Tested after the answer, so a 200 that arrives just past the limit still succeeds. The
        // limit can be overrun by one request and one wait.
        if (std::chrono::steady_clock::now() - t0 > request.ready_limit) {
            abandon(child);
            throw CoreError(
                ErrorKind::Runtime,
                fmt::format(
                    "{} did not finish loading within {} seconds", request.model_id,
                    std::chrono::duration_cast<std::chrono::seconds>(request.ready_limit).count()));
        }
        // The server logs the moment it starts serving: a new line ends the
        // wait early, so readiness is seen within milliseconds rather than
        // a whole interval late. A chatty server is still polled at most
        // every kMinPollGap.
        ring->wait_for_more(lines_seen, request.poll_interval);
        // Counts from the start of the poll: if the request and wait took 3 ms this sleeps 2 ms
        // more, and if they took over 5 ms it returns at once.
        std::this_thread::sleep_until(polled_at + kMinPollGap);
    }

    const std::uint64_t load_ms = elapsed_ms(t0);
    log::info(kLogTarget, "the backend is serving",
              {{"model", request.model_id}, {"pid", pid}, {"load_ms", load_ms}});
    // The ring is shared, not moved: the detached readers keep filling it for as long as the
    // server writes.
    return std::make_unique<RunningBackend>(std::move(child), port, std::move(plan),
                                            request.model_id, std::move(api_key), ring, load_ms);
}

// Asks the child to end, polls until the grace period is over, then kills it. With zero grace, a
// child that has not ended by the first check is killed at once.
void stop_server(std::unique_ptr<RunningBackend> server, std::chrono::milliseconds grace) {
    const std::uint32_t pid = server->pid();
    log::info(kLogTarget, "stopping the inference backend",
              {{"pid", pid}, {"model", server->model_id()}});
    auto& child = server->child();
    child.terminate();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    try {
        while (!child.try_wait()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                log::warn(kLogTarget, "the backend ignored the stop request; killing it",
                          {{"pid", pid}});
                child.kill();
                child.wait();
                break;
            }
            std::this_thread::sleep_for(kStopPoll);
        }
    } catch (const CoreError& e) {
        // Destroying the server runs its destructor, which tries again to end the child and
        // removes the record. The child reference is dangling from here on.
        server.reset();
        throw CoreError(ErrorKind::Runtime,
                        fmt::format("cannot wait for the backend to stop: {}", e.message()));
    }
    ownership::remove_record(pid);
    log::info(kLogTarget, "the inference backend stopped", {{"pid", pid}});
    server.reset();
}

namespace {

// A reply of the server read with the strict reader, whose depth limit keeps
// a hostile or broken reply from exhausting the stack; the size is bounded
// by the request. None when it is not one valid JSON value.
std::optional<core::json::Json> read_reply(std::string_view body) {
    try {
        return core::json::parse_strict_value(body);
    } catch (const core::json::JsonError&) {
        return std::nullopt;
    }
}

}  // namespace

// Finds the context size in a /props body, preferring default_generation_settings over the top
// level. A nested n_ctx of the wrong type gives nullopt without trying the top-level one.
std::optional<std::uint32_t> props_context(std::string_view props_body) {
    const auto parsed = read_reply(props_body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& props = *parsed;
    // Points into parsed, which must stay alive until the value has been read.
    const core::json::Json* n_ctx = nullptr;
    const auto settings = props.find("default_generation_settings");
    if (settings != props.end() && settings->is_object() && settings->contains("n_ctx")) {
        n_ctx = &settings->at("n_ctx");
    } else if (props.contains("n_ctx")) {
        n_ctx = &props.at("n_ctx");
    }
    if (n_ctx == nullptr || !n_ctx->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, and reading them as such keeps huge
    // values from turning negative. 4294967295 is accepted, 4294967296 gives nullopt, and so does
    // 4096.0, which is not an integer in JSON terms here.
    if (n_ctx->is_number_unsigned()) {
        const auto value = n_ctx->get<std::uint64_t>();
        if (value <= UINT32_MAX) return static_cast<std::uint32_t>(value);
        return std::nullopt;
    }
    const auto value = n_ctx->get<std::int64_t>();
    if (value >= 0 && value <= UINT32_MAX) return static_cast<std::uint32_t>(value);
    return std::nullopt;
}

// Returns the body unchanged once it has parsed as JSON; whether it is an object is left to
// props_context. This request carries the key, which is why it takes a RunningBackend, whose
// listener start_server has checked.
std::string read_props(const RunningBackend& server) {
    const auto answer =
        loopback_get(server.port(), "/props", server.api_key(), kPropsLimit, kMaxPropsBytes);
    if (const auto* failure = std::get_if<std::string>(&answer))
        throw CoreError(ErrorKind::Runtime,
                        fmt::format("the backend did not answer /props: {}", *failure));
    const auto& ok = std::get<LoopbackAnswer>(answer);
    if (ok.status >= 400)
        throw CoreError(
            ErrorKind::Runtime,
            fmt::format("the backend did not answer /props: HTTP status {}", ok.status));
    if (!read_reply(ok.body))
        throw CoreError(ErrorKind::Runtime, "unreadable /props response: not JSON");
    return ok.body;
}

}  // namespace sorvanel::llama::server
