#include "confine.hpp"

// The system call filter allows a short list of calls and refuses every
// other with EPERM, so a module that took over the interpreter still cannot
// open a file, a socket or a program. Signals are the one allowed call that
// names another process: tgkill passes only when its target is this process
// (abort and raise need that), so the worker cannot signal the program that
// started it or any other process of the user.

#include "sorvanel/core/sanitizer.hpp"

#include <stddef.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sorvanel::plugin_host::worker {
namespace {

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Closes every descriptor from 3 up. close_range does it in one call however
// high the open-file limit is; only a kernel without it gets the loop.
std::optional<std::string> close_from_3() {
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return std::nullopt;
    if (errno != ENOSYS) return failed("cannot close the inherited descriptors");
    const long highest = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (highest > 0 ? highest : 1024); ++fd) ::close(static_cast<int>(fd));
    return std::nullopt;
}

#if defined(__x86_64__)
std::vector<sock_filter> filter_program(pid_t self) {
    constexpr unsigned kAllowed[] = {
        SYS_read,           SYS_write,        SYS_readv,  SYS_writev,     SYS_close,
        SYS_fstat,          SYS_newfstatat,   SYS_lseek,  SYS_mmap,       SYS_munmap,
        SYS_mremap,         SYS_mprotect,     SYS_brk,    SYS_madvise,    SYS_futex,
        SYS_clock_gettime,  SYS_gettimeofday, SYS_exit,   SYS_exit_group, SYS_rt_sigreturn,
        SYS_rt_sigprocmask, SYS_rt_sigaction, SYS_gettid, SYS_getpid,     SYS_sched_yield,
        SYS_ioctl,
    };
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // The x32 calls share the architecture; they are refused whole.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40000000, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    for (const unsigned call : kAllowed) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    // tgkill(tgid, tid, signal) reaches only threads of the process `tgid`
    // names. The kernel reads the id as a 32-bit pid_t, so the argument's
    // low word (x86-64 is little-endian) is all that decides the target.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_tgkill, 0, 4));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(self), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));

    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    return program;
}
#endif

std::optional<std::string> filter_system_calls() {
#if defined(__x86_64__)
    if (core::kUnderSanitizer) return std::nullopt;
    std::vector<sock_filter> program = filter_program(::getpid());
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0)
        return failed("cannot install the system call filter");
#endif
    return std::nullopt;
}

}  // namespace

bool system_calls_filtered() {
#if defined(__x86_64__)
    return !core::kUnderSanitizer;
#else
    return false;
#endif
}

std::optional<std::string> confine_process() {
    // First: the filter can only be installed without privileges once this
    // is set.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed("cannot give up gaining privileges");
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return failed("cannot turn off core dumps");
    ::close(1);
    if (std::optional<std::string> problem = close_from_3()) return problem;
    return filter_system_calls();
}

}  // namespace sorvanel::plugin_host::worker
