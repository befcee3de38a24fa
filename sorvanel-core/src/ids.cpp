/*
 * Fills buffers from the kernel's random source and builds text ids. uuid_v4 rests on random_bytes
 * alone; the other ids start from unix_nanos, and request_id mixes in the process id and a counter
 * shared by all threads.
 */
#include "sorvanel/core/ids.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <sys/random.h>
#include <unistd.h>

namespace sorvanel::core::ids {
namespace {

std::string hex128(unsigned __int128 v) {
    return hex_encode(static_cast<std::uint64_t>(v >> 64)) +
           hex_encode(static_cast<std::uint64_t>(v));
}

}  // namespace

void random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop runs
    // until the buffer is full.
    while (size > 0) {
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw error_from_io(errno).with_context("cannot read random bytes");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // The top four bits carry the UUID version: 0xAB becomes 0x4B. In byte 8 the top two carry the
    // variant: 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string out = hex_encode(b);
    // Offsets count the dashes already inserted, so they must stay in rising order.
    for (const std::size_t at : {8, 13, 18, 23}) out.insert(at, 1, '-');
    return out;
}

unsigned __int128 unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string request_id() {
    // The clock alone can repeat within one tick (and between threads); the
    // counter keeps ids made by one process distinct.
    static std::atomic<std::uint32_t> counter{0};
    unsigned __int128 v = unix_nanos();
    // Nanoseconds stay below bit 64, the process id takes bits 64 to 95 and the counter bits 96 to
    // 127, so the three never overlap.
    v ^= static_cast<unsigned __int128>(static_cast<std::uint32_t>(getpid())) << 64;
    v ^= static_cast<unsigned __int128>(counter.fetch_add(1, std::memory_order_relaxed)) << 96;
    return hex128(v);
}

std::string prefixed_id(std::string_view prefix) {
    std::string out(prefix);
    out.append(request_id());
    return out;
}

std::string millis_id(std::string_view prefix) {
    std::string out(prefix);
    out.append(std::to_string(static_cast<std::uint64_t>(unix_nanos() / 1'000'000)));
    return out;
}

}  // namespace sorvanel::core::ids
