#pragma once

// Starting companion programs (the inference server, the speech program, the
// PDF worker, version and capability probes) and watching them until they end.
//
// A program is started from an argument vector, never through a shell, with
// an environment built for that one child: nothing is ever set in our own
// environment, so a secret meant for one child (the server's API key) reaches
// no other. The child gets only descriptors 0 to 2, runs in a process group
// of its own (a Ctrl+C at the terminal is ours to handle, not the child's),
// and is killed by the kernel when this program dies. Every child is reaped:
// a `Child` that is destroyed while its process still runs kills it first.

#include "sorvanel/core/error.hpp"
#include "sorvanel/platform/file.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::platform {

// Where a child's standard output or standard error goes.
enum class Output {
    Null,  // /dev/null
    Pipe,  // a pipe whose read end the `Child` hands out
};

// One change to the inherited environment: set `name` to `value`, or remove
// it when there is no value.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct SpawnOptions {
    // The program's path, used as given: no search along PATH. It is also the
    // child's argv[0].
    std::string program;
    // The arguments after argv[0].
    std::vector<std::string> args;
    // Applied, in order, to a copy of this program's environment for the
    // child alone.
    std::vector<EnvChange> env;
    // Standard input reads this file; absent: /dev/null.
    std::optional<std::string> stdin_file;
    // Standard input is a copy of this descriptor, which the caller keeps
    // open until `spawn` returns: a file the caller has already opened and
    // checked reaches the child without its name being looked up again.
    // Takes the place of `stdin_file`.
    const Fd* stdin_from = nullptr;
    Output stdout_mode = Output::Null;
    Output stderr_mode = Output::Null;
    // The child's working folder; absent: ours.
    std::optional<std::string> working_dir;
    // Kernel limits set in the child before its program runs, for programs
    // that read untrusted input: past the address-space limit allocations
    // fail, past the processor-time limit the kernel ends the child.
    std::optional<std::uint64_t> address_space_limit;  // bytes
    std::optional<std::uint64_t> cpu_time_limit;       // seconds
};

// What failed while starting a child.
enum class SpawnStage {
    Input,  // the file for standard input could not be opened
    Start,  // the process could not be created or its program not run
};

// A failed start. The message is, for `Start`, the text of
// `core::explain_spawn_failure` for the program; for `Input`,
// "cannot open <file>: <os error>". Kind Io. Callers that report a failed
// start in their own words use `os_error()`.
class SpawnError : public core::CoreError {
public:
    SpawnError(SpawnStage stage, int os_error, std::string message);
    SpawnStage stage() const noexcept { return m_stage; }
    int os_error() const noexcept { return m_os_error; }

private:
    SpawnStage m_stage;
    int m_os_error;
};

// How a child ended: its exit code, or the signal that ended it.
class ExitStatus {
public:
    static ExitStatus exited(int code) { return ExitStatus(false, code); }
    static ExitStatus signaled(int signal) { return ExitStatus(true, signal); }
    // From a waitpid() status word of a process that has ended.
    static ExitStatus from_wait_status(int status);

    bool success() const noexcept { return !m_signaled && m_value == 0; }
    std::optional<int> code() const;
    std::optional<int> signal() const;
    // "exit code: N" or "signal: N".
    std::string describe() const;
    bool operator==(const ExitStatus&) const = default;

private:
    ExitStatus(bool signaled, int value) : m_signaled(signaled), m_value(value) {}
    bool m_signaled;
    int m_value;
};

// The read end of a child's output pipe (close-on-exec, closed on destruction).
class PipeReader {
public:
    explicit PipeReader(int fd) noexcept : m_fd(fd) {}

    int fd() const noexcept { return m_fd.get(); }
    // Bytes read into `buffer`: 0 at the end of the stream, nothing on a read
    // error. Interrupted reads are retried.
    std::optional<std::size_t> read_some(char* buffer, std::size_t size);
    // Everything up to the end of the stream, a read error, or `limit` bytes,
    // whichever comes first.
    std::string read_all(std::size_t limit = SIZE_MAX);
    void close() noexcept;

private:
    Fd m_fd;
};

// A started child. Methods may be called from any thread: the reaping and
// the signals are serialised, so a signal never reaches a process id that
// has already been reaped (and may belong to someone else).
class Child {
public:
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint32_t pid() const noexcept;

    // The pipe of a stream started with `Output::Pipe`; each can be taken once.
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    // The status once the process has ended (reaping it), nothing while it
    // runs. The status is kept, so later calls give it again. Throws an Io
    // `CoreError` when the system cannot say.
    std::optional<ExitStatus> try_wait();
    // Blocks until the process has ended.
    ExitStatus wait();

    // SIGTERM / SIGKILL to the child's process group. False when the child
    // has already been reaped or the signal could not be sent.
    bool terminate();
    bool kill();

private:
    friend Child spawn(const SpawnOptions& options);
    struct State;
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// Starts a child; returns once its program runs (a failed exec is reported
// here, not as an exit status). Throws `SpawnError`.
Child spawn(const SpawnOptions& options);

// How `capture_output` ended.
enum class CaptureEnd {
    Exited,    // the child ended by itself
    TimedOut,  // the time limit passed; the child was killed
    Stopped,   // `stop_requested` said so; the child was killed
};

struct CaptureLimits {
    // Measured from the call; absent: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
    // Asked about every `check_interval` while the child runs.
    std::function<bool()> stop_requested;
    std::chrono::milliseconds check_interval{50};
    // At most this many bytes of each stream are kept; the rest is still
    // read (so the child never stalls on a full pipe) and dropped.
    std::size_t keep_bytes = SIZE_MAX;
    // Which bytes of standard error are kept past `keep_bytes`: its end is
    // where a failing program explains itself.
    enum class Keep { First, Last };
    Keep keep_stderr = Keep::First;
};

struct CapturedOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    CaptureEnd end = CaptureEnd::Exited;
};

// Reads both output pipes of `child` at once (so neither can fill up and
// stall it) until they end and the child has exited, then reaps it. When a
// limit ends the wait, the child is killed and reaped, and what was read so
// far is returned. Streams not started as pipes come back empty.
CapturedOutput capture_output(Child& child, const CaptureLimits& limits = {});

// `spawn` with both outputs as pipes, then `capture_output`.
CapturedOutput run_captured(SpawnOptions options, const CaptureLimits& limits = {});

// This program's own executable, as the system reports it.
std::optional<std::string> own_executable_path();

}  // namespace sorvanel::platform
