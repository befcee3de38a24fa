// The plug-in worker: runs one capability call of one module and exits. The
// program starts it with the socket of a socket pair as standard input and
// output's stand-in (descriptor 0), standard error for diagnostics, and
// kernel limits already in place (address space, processor time). Before it
// reads a byte it also drops every other descriptor, core dumps and any
// chance of gaining privileges; whatever the module then does to this
// process ends here, and the program only sees a broken protocol.
//
// Exchange: the program sends Start; the worker builds the module and calls
// the export, relaying each host function call as HostCall and waiting for
// its HostAnswer, forwards the module's log lines as Log, and ends with Done.

#include "sorvanel/core/log.hpp"
#include "sorvanel/core/sanitizer.hpp"
#include "sorvanel/plugin_host/engine.hpp"
#include "sorvanel/plugin_host/worker_protocol.hpp"

#include <stddef.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace sorvanel::plugin_host;
namespace log = sorvanel::core::log;

constexpr int kChannel = 0;
// The Start frame holds the module (the installer allows 64 MiB) and the
// input document.
constexpr std::size_t kMaxStartBytes = std::size_t{80} * 1024 * 1024;

// The channel is gone or broken: nothing sensible is left to do.
[[noreturn]] void lost_channel() { std::_Exit(3); }

void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(kChannel, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) lost_channel();
        done += static_cast<std::size_t>(n);
    }
}

void read_exact(char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(kChannel, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) lost_channel();
        done += static_cast<std::size_t>(n);
    }
}

worker::Frame read_frame(std::size_t max_payload) {
    char header[worker::kFrameHeaderBytes];
    read_exact(header, sizeof header);
    const auto [type, length] = worker::decode_header(header, max_payload);
    worker::Frame frame{type, std::string(length, '\0')};
    read_exact(frame.payload.data(), length);
    return frame;
}

void send(worker::FrameType type, const std::string& payload) {
    write_all(worker::encode_frame(type, payload));
}

// The system calls a run needs: reading and writing the descriptors it
// has, memory, the clock, and ending (abort included). Every other call
// fails with EPERM, so a module that took over the interpreter still
// cannot open a file, a socket or a program. x86-64 only; elsewhere (and
// in sanitized builds, whose runtime needs far more) the kernel limits
// stand alone.
void filter_system_calls() {
#if defined(__x86_64__)
    if (sorvanel::core::kUnderSanitizer) return;
    constexpr unsigned kAllowed[] = {
        SYS_read,           SYS_write,        SYS_readv,  SYS_writev,     SYS_close,
        SYS_fstat,          SYS_newfstatat,   SYS_lseek,  SYS_mmap,       SYS_munmap,
        SYS_mremap,         SYS_mprotect,     SYS_brk,    SYS_madvise,    SYS_futex,
        SYS_clock_gettime,  SYS_gettimeofday, SYS_exit,   SYS_exit_group, SYS_rt_sigreturn,
        SYS_rt_sigprocmask, SYS_rt_sigaction, SYS_tgkill, SYS_gettid,     SYS_getpid,
        SYS_sched_yield,    SYS_ioctl,
    };
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // The x32 calls share the architecture; they are refused whole.
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    for (const unsigned call : kAllowed) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0);
#endif
}

// Nothing but the channel and standard error stays open, no core is dumped,
// nothing this process runs may gain privileges, and only the system calls
// a run needs are allowed.
void confine() {
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::close(1);
    const long highest = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (highest > 0 ? highest : 1024); ++fd) {
        ::close(fd);
    }
    filter_system_calls();
}

// The module's log lines go to the program, which writes them to its own
// log; anything else the engine reports goes to standard error.
void forward_log() {
    log::install(
        [](const log::Event& event) {
            if (event.message == "plugin log") {
                std::string text;
                for (const log::Field& field : event.fields) {
                    if (field.name == "text") text = field.value;
                }
                send(worker::FrameType::Log,
                     worker::encode_log({static_cast<std::uint8_t>(event.level), text}));
                return;
            }
            std::fprintf(stderr, "%s\n", log::format_line(event).c_str());
        },
        [](log::Level, std::string_view) { return true; });
}

engine::HostResult relay(std::uint8_t index, engine::KernelMemory& memory, std::uint64_t handle,
                         std::uint64_t max_answer) {
    std::string request;
    if (handle != 0) {
        std::optional<std::string> block = memory.read_block(handle);
        if (!block) {
            return {0, "no memory block starts at offset " + std::to_string(handle)};
        }
        request = std::move(*block);
    }
    send(worker::FrameType::HostCall, worker::encode_host_call({index, std::move(request)}));
    const worker::Frame frame = read_frame(max_answer + 64);
    if (frame.type != worker::FrameType::HostAnswer) lost_channel();
    const worker::HostCallAnswer answer = worker::decode_host_answer(frame.payload, max_answer);
    if (!answer.ok) return {0, answer.text};
    if (answer.text.empty()) return {0, std::nullopt};
    const std::optional<std::uint64_t> offset = memory.write_block(answer.text);
    if (!offset) {
        return {0,
                "cannot allocate " + std::to_string(answer.text.size()) + " bytes for the answer"};
    }
    return {*offset, std::nullopt};
}

worker::DoneReport run(const worker::StartRequest& start) {
    const engine::Limits limits{start.memory_pages, std::chrono::milliseconds(start.timeout_ms)};
    const std::uint64_t max_answer = std::uint64_t{start.memory_pages} * 65'536;
    std::vector<engine::NamedHostFunction> functions;
    for (std::size_t i = 0; i < start.host_functions.size(); ++i) {
        const auto index = static_cast<std::uint8_t>(i);
        functions.push_back({start.host_functions[i],
                             [index, max_answer](engine::KernelMemory& memory, std::uint64_t in) {
                                 return relay(index, memory, in, max_answer);
                             }});
    }
    engine::BuildResult built = engine::build(start.module, limits, std::move(functions));
    if (!built.instance) return {worker::DoneStatus::BuildFailed, built.error};
    if (!built.instance->has_plugin_export(start.export_name)) {
        return {worker::DoneStatus::NoExport, {}};
    }
    engine::CallResult result = built.instance->call(start.export_name, start.input);
    if (!result.ok) return {worker::DoneStatus::CallFailed, result.error};
    return {worker::DoneStatus::Ok, std::move(result.output)};
}

}  // namespace

int main() {
    confine();
    forward_log();
    worker::DoneReport report;
    try {
        const worker::Frame frame = read_frame(kMaxStartBytes);
        if (frame.type != worker::FrameType::Start) return 2;
        report = run(worker::decode_start(frame.payload));
    } catch (const worker::ProtocolError& e) {
        std::fprintf(stderr, "plug-in worker: %s\n", e.what());
        return 2;
    } catch (const std::bad_alloc&) {
        report = {worker::DoneStatus::BuildFailed,
                  "the module needs more memory than a plug-in worker may use"};
    }
    send(worker::FrameType::Done, worker::encode_done(report));
    return 0;
}
