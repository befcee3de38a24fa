#include "sorvanel/core/ids.hpp"

#include "sorvanel/core/error.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <sys/random.h>
#include <unistd.h>

namespace sorvanel::core::ids {
namespace {

std::string hex128(unsigned __int128 v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 31; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[static_cast<unsigned>(v & 0xF)];
        v >>= 4;
    }
    return out;
}

}  // namespace

void random_bytes(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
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
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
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
    v ^= static_cast<unsigned __int128>(static_cast<std::uint32_t>(getpid())) << 64;
    v ^= static_cast<unsigned __int128>(counter.fetch_add(1, std::memory_order_relaxed)) << 96;
    return hex128(v);
}

std::string prefixed_id(std::string_view prefix) {
    std::string out(prefix);
    out.append(request_id());
    return out;
}

}  // namespace sorvanel::core::ids
