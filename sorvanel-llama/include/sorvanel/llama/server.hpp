#pragma once

// Starting, watching and stopping one inference server.
//
// A start picks a free loopback port, turns the load plan into arguments the
// installed server accepts, gives the child a fresh API key through its
// environment only, captures its output in a bounded ring, and waits until
// /health answers. The handle it returns owns the process: releasing it ends
// a server that still runs and removes its ownership record, so no path that
// drops a server can leave it running or leave a stale record behind.

#include "sorvanel/llama/binary.hpp"
#include "sorvanel/llama/capabilities.hpp"
#include "sorvanel/llama/plan.hpp"
#include "sorvanel/platform/process.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::llama::server {

inline constexpr std::string_view kLogTarget = "sorvanel_llama::server";
inline constexpr std::size_t kRingLines = 400;
// A longer line is cut here; the rest up to its line break is dropped.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;
inline constexpr std::size_t kExitMessageLines = 12;

// The last lines a server printed on either stream, oldest first. any thread
class OutputRing {
public:
    void push(std::string line);
    std::vector<std::string> lines() const;
    // The last `count` lines joined with "\n".
    std::string tail(std::size_t count) const;
    // How many lines were ever pushed.
    std::uint64_t pushed() const;
    // Waits until more than `seen` lines were pushed, at most `limit`.
    void wait_for_more(std::uint64_t seen, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex m_mutex;  // guards m_lines and m_pushed
    mutable std::condition_variable m_grown;
    std::deque<std::string> m_lines;
    std::uint64_t m_pushed = 0;
};

// Counts the output readers of one start that have not finished yet.
class ReadersLatch {
public:
    explicit ReadersLatch(int readers) : m_remaining(readers) {}
    void finished();
    // True when every reader finished within `limit`.
    bool wait_for(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;  // guards m_remaining
    std::condition_variable m_done;
    int m_remaining;
};

// The body of an output reader thread: splits the stream into lines (at LF,
// without a CR before it) and appends them to the ring. A line that is not
// UTF-8, or a read error, stops the collecting but not the reading: the rest
// of the stream is read and discarded, so the server never blocks on a full
// pipe. Returns when the stream ends.
void read_output_lines(platform::PipeReader pipe, const std::shared_ptr<OutputRing>& ring,
                       const std::shared_ptr<ReadersLatch>& latch);

// The argument list of a start and the options it left out.
struct ServerArguments {
    std::vector<std::string> args;
    std::vector<std::string> skipped;
};
void insert_option(ServerArguments& arguments, std::string_view name,
                   std::optional<std::string> value = std::nullopt);
// Appends the option when the server accepts it; otherwise notes its name.
void insert_if_accepted(ServerArguments& arguments,
                        const capabilities::BackendCapabilities& capabilities,
                        std::string_view name, std::optional<std::string> value = std::nullopt);
ServerArguments build_arguments(const std::string& model_path, std::uint16_t port,
                                const runtime::LoadPlan& plan,
                                const capabilities::BackendCapabilities& capabilities);

// 64 lower-case hex digits: two random version-4 UUIDs without hyphens.
std::string make_api_key();

// The environment changes that keep a user's own llama.cpp settings (its
// LLAMA_ARG_* variables, tokens, its config.ini) away from our server: every
// inherited variable the server reads is removed, XDG_CONFIG_HOME points at
// `empty_config_home`, and LLAMA_API_KEY holds the key.
std::vector<platform::EnvChange> server_environment(const std::string& api_key,
                                                    const std::filesystem::path& empty_config_home);

// The runtime's lifecycle counter and the value it held when a load began;
// a change means the load was given up.
struct Ticket {
    const std::atomic<std::uint64_t>* counter = nullptr;
    std::uint64_t value = 0;
    bool current() const { return counter->load() == value; }
};

struct StartRequest {
    binary::BackendInfo backend;
    capabilities::BackendCapabilities capabilities;
    std::string model_path;
    std::string model_id;
    runtime::LoadPlan plan;
    Ticket ticket;
    // A folder of ours the server may treat as its configuration home.
    std::filesystem::path config_home;
    std::chrono::milliseconds ready_limit{300'000};
    // The longest wait between two /health polls; a line the server prints
    // (it prints one when it starts serving) brings the next poll forward.
    std::chrono::milliseconds poll_interval{120};
};

// A started, serving server. Releasing it ends the process if it still runs
// and removes its ownership record.
class RunningBackend {
public:
    RunningBackend(platform::Child child, std::uint16_t port, runtime::LoadPlan plan,
                   std::string model_id = {}, std::string api_key = {},
                   std::shared_ptr<OutputRing> output = std::make_shared<OutputRing>(),
                   std::uint64_t load_ms = 0);
    ~RunningBackend();
    RunningBackend(const RunningBackend&) = delete;
    RunningBackend& operator=(const RunningBackend&) = delete;

    std::uint32_t pid() const { return m_pid; }
    std::uint16_t port() const { return m_port; }
    const runtime::LoadPlan& plan() const { return m_plan; }
    const std::string& model_id() const { return m_model_id; }
    const std::string& api_key() const { return m_api_key; }
    const std::shared_ptr<OutputRing>& output() const { return m_output; }
    std::uint64_t load_ms() const { return m_load_ms; }

    // The exit code once the process has ended, without waiting; a process
    // ended by a signal reads as 128 + the signal, as a shell shows it.
    // Throws CoreError when the system cannot say. any thread
    std::optional<int> exit_code();

    platform::Child& child() { return m_child; }

private:
    platform::Child m_child;
    std::uint32_t m_pid;
    std::uint16_t m_port;
    runtime::LoadPlan m_plan;
    std::string m_model_id;
    std::string m_api_key;
    std::shared_ptr<OutputRing> m_output;
    std::uint64_t m_load_ms;
};

// Starts the server and waits until it serves. Throws CoreError; a failed
// start leaves no server running and no ownership record.
std::unique_ptr<RunningBackend> start_server(const StartRequest& request);
#ifdef SORVANEL_TESTING
// Tests only: every start waits this long between spawning the server and
// starting its output readers (zero: not at all), as a busy machine may.
void set_reader_start_delay_for_testing(std::chrono::milliseconds delay);
#endif

// Ends the server: SIGTERM, polls every 50 ms for 5 s, then SIGKILL; removes
// its record. Throws Runtime "cannot wait for the backend to stop: ..." when
// the system cannot say whether it ended (the handle is still released).
void stop_server(std::unique_ptr<RunningBackend> server,
                 std::chrono::milliseconds grace = std::chrono::seconds(5));

// The context length /props reports: default_generation_settings.n_ctx, else
// the top-level n_ctx; only a non-negative integer that fits 32 bits counts.
std::optional<std::uint32_t> props_context(std::string_view props_body);

// GET /props with the server's key, bounded at 10 s. Throws Runtime "the
// backend did not answer /props: ..." or "unreadable /props response: ...".
std::string read_props(const RunningBackend& server);

}  // namespace sorvanel::llama::server
