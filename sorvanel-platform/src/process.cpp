#include "sorvanel/platform/process.hpp"

#include "exe_link.hpp"

// Every fork happens on one launcher thread that lives as long as the
// program: the kernel sends a child's parent-death signal when the *thread*
// that forked it ends, so a child forked from a short-lived worker would be
// killed as soon as that worker finished. Everything the child needs
// (argument and environment arrays, descriptors) is prepared before the
// fork, because between fork and exec only async-signal-safe calls are
// allowed in a program with threads. The child reports a failure before or
// at exec through a close-on-exec status pipe: end of file means the program
// runs, a record means it never did, and `spawn` turns that into an error.

#include "sorvanel/core/error.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace sorvanel::platform {
namespace {

// Moves a descriptor to 3 or above, so that placing the child's standard
// streams with dup2 can never overwrite one of the sources (our own 0 to 2
// may be closed, in which case pipe() or open() hands out those numbers).
int above_std_streams(int fd, int& error) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) error = errno;
    ::close(fd);
    return moved;
}

bool make_pipe(Fd& read_end, Fd& write_end, int& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    read_end = Fd(above_std_streams(fds[0], error));
    write_end = Fd(above_std_streams(fds[1], error));
    return read_end.get() >= 0 && write_end.get() >= 0;
}

bool open_file(Fd& fd, const char* path, int flags, int& error) {
    const int raw = ::open(path, flags | O_CLOEXEC);
    if (raw < 0) {
        error = errno;
        return false;
    }
    fd = Fd(above_std_streams(raw, error));
    return fd.get() >= 0;
}

// What the child writes on the status pipe when it cannot run the program.
enum class ChildStep : int { Setup = 1, WorkingDir = 2, Exec = 3, Limits = 4 };
struct ChildReport {
    ChildStep step;
    int error;
};

struct Prepared {
    std::vector<std::string> arg_storage;
    std::vector<char*> argv;
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    const char* program = nullptr;
    const char* working_dir = nullptr;
    int std_fds[3] = {-1, -1, -1};  // become the child's 0, 1 and 2
    int status_fd = -1;             // write end of the status pipe
    pid_t parent = 0;
    std::optional<rlimit> address_space;
    std::optional<rlimit> cpu_time;
};

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    for (const auto& change : changes) {
        // A name holding "=" cannot be expressed in an environment block;
        // every caller passes fixed names.
        assert(!change.name.empty() && change.name.find('=') == std::string::npos);
        const std::string prefix = change.name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        if (change.value) env.push_back(prefix + *change.value);
    }
    return env;
}

void close_descriptors_from_3_except(int keep) {
    // close_range exists since Linux 5.9; the loop covers older kernels.
    const auto close_range = [](unsigned first, unsigned last) {
        if (first > last) return;
        if (::syscall(SYS_close_range, first, last, 0) == 0) return;
        long max = ::sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (long fd = first; fd < max && static_cast<unsigned long>(fd) <= last; ++fd)
            ::close(static_cast<int>(fd));
    };
    close_range(3, static_cast<unsigned>(keep) - 1);
    close_range(static_cast<unsigned>(keep) + 1, ~0U);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void become_program(const Prepared& p) noexcept {
    const auto fail = [&](ChildStep step, int error) {
        const ChildReport report{step, error};
        [[maybe_unused]] auto written = ::write(p.status_fd, &report, sizeof report);
        ::_exit(127);
    };

    // A process group of its own: signals aimed at our group (Ctrl+C in a
    // terminal) are ours to handle and never reach the child directly.
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(ChildStep::Setup, errno);
    // The parent may have died before the death signal was armed; then the
    // child has been adopted and must not run on unsupervised.
    if (::getppid() != p.parent) ::_exit(127);

    // Handlers are reset by exec, but ignored signals (SIGPIPE is ignored
    // here) and the blocked mask would be inherited.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    for (int target = 0; target < 3; ++target)
        if (::dup2(p.std_fds[target], target) < 0) fail(ChildStep::Setup, errno);
    if (p.working_dir && ::chdir(p.working_dir) != 0) fail(ChildStep::WorkingDir, errno);
    if (p.address_space && ::setrlimit(RLIMIT_AS, &*p.address_space) != 0)
        fail(ChildStep::Limits, errno);
    if (p.cpu_time && ::setrlimit(RLIMIT_CPU, &*p.cpu_time) != 0) fail(ChildStep::Limits, errno);
    close_descriptors_from_3_except(p.status_fd);

    ::execve(p.program, p.argv.data(), p.envp.data());
    fail(ChildStep::Exec, errno);
    ::_exit(127);  // not reached
}

// The long-lived thread that forks. A forked copy of this program (which
// has only the thread that called fork) gets a launcher of its own.
class Launcher {
public:
    static Launcher& get() {
        static std::mutex creating;
        static Launcher* current = nullptr;
        std::lock_guard guard(creating);
        if (!current || current->m_owner != ::getpid())
            current = new Launcher();  // lives until exit
        return *current;
    }

    // The child's pid, or -errno when fork failed.
    pid_t fork_child(const Prepared& prepared) {
        Job job{&prepared, {}};
        auto result = job.done.get_future();
        {
            std::lock_guard guard(m_mutex);
            m_jobs.push_back(&job);
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    struct Job {
        const Prepared* prepared;
        std::promise<pid_t> done;
    };

    Launcher() : m_owner(::getpid()) {
        start_detached("sorvanel-spawn", [this] { run(); });
    }

    [[noreturn]] void run() {
        // Process-directed signals are handled by the other threads.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            Job* job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return !m_jobs.empty(); });
                job = m_jobs.front();
                m_jobs.pop_front();
            }
            const pid_t pid = ::fork();
            if (pid == 0) become_program(*job->prepared);
            job->done.set_value(pid < 0 ? -errno : pid);
        }
    }

    pid_t m_owner;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job*> m_jobs;  // guarded by m_mutex
};

[[noreturn]] void throw_start_failure(const SpawnOptions& options, int error) {
    throw SpawnError(SpawnStage::Start, error, core::explain_spawn_failure(options.program, error));
}

// Blocking reap that never throws, for destructors and failed starts.
void reap_quietly(pid_t pid) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

SpawnError::SpawnError(SpawnStage stage, int os_error, std::string message)
    : core::CoreError(core::ErrorKind::Io, std::move(message)),
      m_stage(stage),
      m_os_error(os_error) {}

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status)) return signaled(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

std::optional<int> ExitStatus::code() const {
    if (m_signaled) return std::nullopt;
    return m_value;
}

std::optional<int> ExitStatus::signal() const {
    if (!m_signaled) return std::nullopt;
    return m_value;
}

std::string ExitStatus::describe() const {
    return (m_signaled ? "signal: " : "exit code: ") + std::to_string(m_value);
}

std::optional<std::size_t> PipeReader::read_some(char* buffer, std::size_t size) {
    if (!m_fd.valid()) return std::nullopt;
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::nullopt;
    }
}

std::string PipeReader::read_all(std::size_t limit) {
    std::string data;
    char buffer[65536];
    while (data.size() < limit) {
        const auto n = read_some(buffer, std::min(sizeof buffer, limit - data.size()));
        if (!n || *n == 0) break;
        data.append(buffer, *n);
    }
    return data;
}

void PipeReader::close() noexcept { m_fd.reset(); }

struct Child::State {
    pid_t pid = 0;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;
    // Reaping and signalling happen under this lock, so no signal can reach
    // the id once it has been reaped and handed back to the system.
    std::mutex mutex;
    std::optional<ExitStatus> status;  // guarded by mutex

    // Caller holds `mutex`.
    bool signal_locked(int sig) {
        if (status) return false;
        if (::kill(-pid, sig) == 0) return true;
        // The child may have moved itself to another group.
        return errno == ESRCH && ::kill(pid, sig) == 0;
    }

    // Caller holds `mutex`. Throws when the system cannot say.
    std::optional<ExitStatus> reap_locked() {
        if (status) return status;
        int raw;
        for (;;) {
            const pid_t r = ::waitpid(pid, &raw, WNOHANG);
            if (r == pid) {
                status = ExitStatus::from_wait_status(raw);
                return status;
            }
            if (r == 0) return std::nullopt;
            if (errno != EINTR) throw core::error_from_io(errno);
        }
    }
};

Child::Child(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Child::~Child() {
    if (!m_state) return;
    std::lock_guard guard(m_state->mutex);
    if (m_state->status) return;
    m_state->signal_locked(SIGKILL);
    reap_quietly(m_state->pid);
}

Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child old(std::move(*this));  // ends our current child, if any
        m_state = std::move(other.m_state);
    }
    return *this;
}

std::uint32_t Child::pid() const noexcept { return static_cast<std::uint32_t>(m_state->pid); }

std::optional<PipeReader> Child::take_stdout() { return std::exchange(m_state->out, std::nullopt); }

std::optional<PipeReader> Child::take_stderr() { return std::exchange(m_state->err, std::nullopt); }

std::optional<ExitStatus> Child::try_wait() {
    std::lock_guard guard(m_state->mutex);
    return m_state->reap_locked();
}

ExitStatus Child::wait() {
    for (;;) {
        {
            std::lock_guard guard(m_state->mutex);
            if (auto status = m_state->reap_locked()) return *status;
        }
        // Wait for the end without reaping, so the reap itself stays under
        // the lock that the signals take.
        siginfo_t info;
        if (::waitid(P_PID, static_cast<id_t>(m_state->pid), &info, WEXITED | WNOWAIT) != 0 &&
            errno != EINTR) {
            const int error = errno;
            std::lock_guard guard(m_state->mutex);
            if (m_state->status) return *m_state->status;  // another thread reaped it meanwhile
            throw core::error_from_io(error);
        }
    }
}

bool Child::terminate() {
    std::lock_guard guard(m_state->mutex);
    return m_state->signal_locked(SIGTERM);
}

bool Child::kill() {
    std::lock_guard guard(m_state->mutex);
    return m_state->signal_locked(SIGKILL);
}

Child spawn(const SpawnOptions& options) {
    Prepared p;
    p.arg_storage.reserve(options.args.size() + 1);
    p.arg_storage.push_back(options.program);
    p.arg_storage.insert(p.arg_storage.end(), options.args.begin(), options.args.end());
    for (auto& arg : p.arg_storage) p.argv.push_back(arg.data());
    p.argv.push_back(nullptr);
    p.env_storage = child_environment(options.env);
    for (auto& entry : p.env_storage) p.envp.push_back(entry.data());
    p.envp.push_back(nullptr);
    p.program = options.program.c_str();
    p.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
    p.parent = ::getpid();

    // The hard limit equals the soft one, so the child cannot raise it again.
    if (options.address_space_limit) {
        const auto bytes = static_cast<rlim_t>(*options.address_space_limit);
        p.address_space = rlimit{bytes, bytes};
    }
    if (options.cpu_time_limit) {
        const auto seconds = static_cast<rlim_t>(*options.cpu_time_limit);
        p.cpu_time = rlimit{seconds, seconds};
    }

    int error = 0;
    Fd input;
    if (options.stdin_from) {
        const int copy = ::fcntl(options.stdin_from->get(), F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            error = errno;
            throw SpawnError(SpawnStage::Input, error,
                             "cannot pass standard input: " + core::io_error_text(error));
        }
        input = Fd(copy);
    } else if (options.stdin_file) {
        if (!open_file(input, options.stdin_file->c_str(), O_RDONLY, error))
            throw SpawnError(
                SpawnStage::Input, error,
                "cannot open " + *options.stdin_file + ": " + core::io_error_text(error));
    } else if (!open_file(input, "/dev/null", O_RDONLY, error)) {
        throw_start_failure(options, error);
    }

    Fd out_read, out_write, err_read, err_write;
    const auto output = [&](Output mode, Fd& read_end, Fd& write_end) {
        if (mode == Output::Pipe) return make_pipe(read_end, write_end, error);
        return open_file(write_end, "/dev/null", O_WRONLY, error);
    };
    if (!output(options.stdout_mode, out_read, out_write) ||
        !output(options.stderr_mode, err_read, err_write))
        throw_start_failure(options, error);

    Fd status_read, status_write;
    if (!make_pipe(status_read, status_write, error)) throw_start_failure(options, error);

    p.std_fds[0] = input.get();
    p.std_fds[1] = out_write.get();
    p.std_fds[2] = err_write.get();
    p.status_fd = status_write.get();

    pid_t pid;
    try {
        pid = Launcher::get().fork_child(p);
    } catch (const std::system_error& e) {
        // The launcher thread could not be created.
        throw_start_failure(options, e.code().value());
    }
    if (pid < 0) throw_start_failure(options, -pid);

    // Our copies of the child's ends must go, or the status pipe never
    // reaches end of file and the output pipes never end.
    status_write.reset();
    input.reset();
    out_write.reset();
    err_write.reset();

    ChildReport report{};
    std::size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n =
            ::read(status_read.get(), reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (got == sizeof report) {
        reap_quietly(pid);
        if (report.step == ChildStep::WorkingDir)
            throw SpawnError(SpawnStage::Start, report.error,
                             "cannot start " + options.program + ": cannot enter " +
                                 *options.working_dir + ": " + core::io_error_text(report.error));
        throw_start_failure(options, report.error);
    }

    auto state = std::make_unique<Child::State>();
    state->pid = pid;
    if (out_read.get() >= 0) state->out.emplace(out_read.release());
    if (err_read.get() >= 0) state->err.emplace(err_read.release());
    return Child(std::move(state));
}

CapturedOutput capture_output(Child& child, const CaptureLimits& limits) {
    using Clock = std::chrono::steady_clock;
    std::optional<PipeReader> pipes[2] = {child.take_stdout(), child.take_stderr()};
    std::string texts[2];
    const bool limited = limits.time_limit.has_value();
    const Clock::time_point deadline =
        limited ? Clock::now() + *limits.time_limit : Clock::time_point::max();

    CaptureEnd end = CaptureEnd::Exited;
    std::optional<ExitStatus> status;
    char buffer[65536];
    for (;;) {
        if (limits.stop_requested && limits.stop_requested()) {
            end = CaptureEnd::Stopped;
            break;
        }
        const auto now = Clock::now();
        if (limited && now >= deadline) {
            end = CaptureEnd::TimedOut;
            break;
        }
        const bool reading = (pipes[0] && pipes[0]->fd() >= 0) || (pipes[1] && pipes[1]->fd() >= 0);
        if (!reading) {
            status = child.try_wait();
            if (status) break;
        }

        // Wake up for the next limit check; with nothing to read, only the
        // exit is left to watch for.
        long timeout_ms = -1;
        if (limits.stop_requested || !reading) timeout_ms = limits.check_interval.count();
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            timeout_ms = timeout_ms < 0 ? left : std::min<long>(timeout_ms, left);
        }
        if (!reading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<long>(timeout_ms, 1)));
            continue;
        }

        pollfd fds[2];
        int slots[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (pipes[i] && pipes[i]->fd() >= 0) {
                fds[count] = {pipes[i]->fd(), POLLIN, 0};
                slots[count++] = i;
            }
        }
        const int ready = ::poll(fds, count, static_cast<int>(timeout_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw core::error_from_io(errno);  // the Child's destructor ends the process
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (fds[k].revents == 0) continue;
            auto& pipe = *pipes[slots[k]];
            const auto n = pipe.read_some(buffer, sizeof buffer);
            if (!n || *n == 0)
                pipe.close();
            else {
                std::string& text = texts[slots[k]];
                if (slots[k] == 1 && limits.keep_stderr == CaptureLimits::Keep::Last) {
                    text.append(buffer, *n);
                    if (text.size() > limits.keep_bytes)
                        text.erase(0, text.size() - limits.keep_bytes);
                    continue;
                }
                const std::size_t room =
                    limits.keep_bytes - std::min(limits.keep_bytes, text.size());
                text.append(buffer, std::min(*n, room));
            }
        }
    }
    if (end != CaptureEnd::Exited) {
        child.kill();
        status = child.wait();
    }
    return CapturedOutput{*status, std::move(texts[0]), std::move(texts[1]), end};
}

CapturedOutput run_captured(SpawnOptions options, const CaptureLimits& limits) {
    options.stdout_mode = Output::Pipe;
    options.stderr_mode = Output::Pipe;
    Child child = spawn(options);
    return capture_output(child, limits);
}

std::optional<std::string> own_executable_path() {
    return detail::read_exe_link(AT_FDCWD, "/proc/self/exe");
}

}  // namespace sorvanel::platform
