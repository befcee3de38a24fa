// Feeds arbitrary bytes to the GGUF header reader as a file, then runs the
// memory arithmetic on whatever facts come out. A refusal (CoreError) is the
// expected answer to most inputs; anything else escaping, a crash, a
// sanitizer report, a hang or unbounded memory is a finding.

#include "sorvanel/core/error.hpp"
#include "sorvanel/models/gguf.hpp"
#include "sorvanel/models/gguf_estimate.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// One in-memory file for the whole run, reached through its /proc path so the
// reader opens it exactly as it opens a file on disk.
int input_file() {
    static const int fd = [] {
        const int made = ::memfd_create("gguf-fuzz-input", MFD_CLOEXEC);
        if (made < 0) std::abort();
        return made;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = input_file();
    if (::ftruncate(fd, 0) != 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::pwrite(fd, data + written, size - written, static_cast<off_t>(written));
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }

    namespace gguf = sorvanel::models::gguf;
    try {
        const gguf::GgufFacts facts = gguf::read_gguf_header("/proc/self/fd/" + std::to_string(fd));
        volatile std::uint64_t sink = gguf::estimate_memory_bytes(facts, size);
        sink = sink + gguf::fixed_state_bytes(facts) + gguf::kv_bytes_per_token(facts).value_or(0);
        (void)sink;
    } catch (const sorvanel::core::CoreError&) {
        // A refused header: the normal outcome for random bytes.
    }
    return 0;
}
