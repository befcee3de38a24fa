/*
 * Decides by a file lock whether this process is the first on its data folder, and lets later ones
 * ask the first to show its window. The winner of the lock makes a token, opens a loopback
 * listener, publishes port and token in a file, and gets all three back in a guard. The loser
 * reads that file, sends "show" with the token and waits for "ok". The accept loop answers such
 * requests on the listener taken from the guard. Locking comes before publishing, so a process
 * that finds the lock taken leaves the port file alone.
 */
#include "app/instance.hpp"

#include "sorvanel/core/decimal.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::desktop::instance {

namespace fs = std::filesystem;
namespace log = core::log;

namespace {

constexpr int kTimeoutMs = 2000;
constexpr std::size_t kRequestLimit = 256;
// "<port> <token>\n" is under 60 bytes.
constexpr std::size_t kPortFileLimit = 4096;

using Clock = std::chrono::steady_clock;

// `b` must stay between 1 and 63: a value of 0 would shift right by 64, which is undefined for a
// 64-bit word.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Mixes the four state words in place. The steps read values changed just before them, so
// reordering them would change every hash.
void sipround(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// A loopback connect with a time-out; -1 on failure.
int connect_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A refused connection also wakes the poll, so SO_ERROR has to tell success from failure.
        // On a time-out `rc` keeps the -1 from connect and the branch below closes the socket.
        if (poll(&p, 1, kTimeoutMs) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    // Back to blocking mode, since write_all counts EAGAIN from a full send buffer as failure.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // The kernel may accept just part of the data, so the loop sends the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to and including the first line feed, at most `limit` bytes,
// all before one deadline: a peer that trickles a byte at a time cannot hold
// the reader longer than that.
std::optional<std::string> read_line(int fd, std::size_t limit) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    std::string line;
    char c;
    while (line.size() < limit) {
        // The remaining time is recomputed for each byte. Rounding up keeps a last 0.4 ms as a 1
        // ms wait; truncation would make it 0 and give up early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;  // error or time-out
        // Readiness can prove false by the time of the read. Not blocking here sends that case
        // back to the poll, where the deadline still applies.
        const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return std::nullopt;
        // A peer that closes early ends the line without a line feed. What arrived so far is
        // returned, possibly empty, so callers must check the content and not just that a value
        // exists.
        if (n == 0) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    return core::parse_decimal<std::uint16_t>(s, core::PlusSign::Accepted);
}

// The client side of a second copy: true when the first copy answered "ok".
bool ask_to_show(const fs::path& data_dir) {
    // Anything but a small regular file (a FIFO put in its place) is refused
    // without waiting on it.
    const auto content = platform::try_read_file(data_dir / "instance.port", kPortFileLimit);
    if (!content) return false;
    const std::string text(core::text::trim(*content));
    // With "49152 ab12" the blank is at index 5: the port is read from "49152" and the token is
    // "ab12".
    const auto blank = text.find(' ');
    if (blank == std::string::npos) return false;
    const auto port = parse_port(std::string_view(text).substr(0, blank));
    if (!port) return false;
    const std::string token = text.substr(blank + 1);

    const platform::Fd fd(connect_loopback(*port));
    if (!fd.valid()) return false;
    bool shown = false;
    if (write_all(fd.get(), "show " + token + "\n")) {
        if (auto line = read_line(fd.get(), 8192)) shown = core::text::trim(*line) == "ok";
    }
    return shown;
}

// Binds the listener and writes the port file; throws CoreError.
platform::Fd listen_and_publish(const fs::path& data_dir, const std::string& token) {
    platform::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) throw core::error_from_io(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
    // `addr`.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), 8) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw core::error_from_io(errno);
    // Only the user may read the token.
    const std::string line = std::to_string(ntohs(addr.sin_port)) + " " + token + "\n";
    // Written after listen has succeeded, so whoever reads this port can already connect.
    platform::replace_file(data_dir / "instance.port", line, platform::KeepMode::No,
                           platform::Links::ReplaceLink, platform::kPrivateFileMode);
    return fd;
}

}  // namespace

// One mixing round per 8-byte word and three at the end. The result depends on the bytes and keys
// alone, not on the host's byte order.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t size) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
    const auto* p = static_cast<const unsigned char*>(data);
    // For 20 bytes this is 16: two full words go through the loop and 4 bytes are left for the
    // final word.
    const std::size_t whole = size - size % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = 0;
        // Starting from the highest byte leaves p[i] in the lowest place, so bytes 01 02 followed
        // by zeros read as 0x0201.
        for (int b = 7; b >= 0; --b) m = (m << 8) | p[i + static_cast<std::size_t>(b)];
        v3 ^= m;
        sipround(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The top byte holds the length modulo 256 and at most 7 leftover bytes fill the places below.
    // With 20 bytes that is 0x14 on top and p[16] to p[19] in the low half. Empty input still
    // mixes in this one word.
    std::uint64_t last = static_cast<std::uint64_t>(size & 0xFF) << 56;
    for (std::size_t i = 0; i < size % 8; ++i)
        last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
    v3 ^= last;
    sipround(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) sipround(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string make_token() {
    std::uint64_t keys[4];
    core::ids::random_bytes(keys, sizeof keys);
    // The time as 16 little-endian bytes, then the 32-bit process id.
    unsigned char input[20];
    unsigned __int128 now = core::ids::unix_nanos();
    for (int i = 0; i < 16; ++i) input[i] = static_cast<unsigned char>((now >> (8 * i)) & 0xFF);
    const auto pid = static_cast<std::uint32_t>(getpid());
    for (int i = 0; i < 4; ++i) input[16 + i] = static_cast<unsigned char>((pid >> (8 * i)) & 0xFF);
    // Both halves hash the same input; separate key pairs make them differ.
    return core::hex_encode(siphash13(keys[0], keys[1], input, sizeof input)) +
           core::hex_encode(siphash13(keys[2], keys[3], input, sizeof input));
}

Guard::Guard(std::string token, platform::Fd lock_fd, platform::Fd listener_fd)
    : m_token(std::move(token)),
      m_lock_fd(std::move(lock_fd)),
      m_listener_fd(std::move(listener_fd)) {}

int Guard::take_listener() { return m_listener_fd.release(); }

CheckResult check_single_copy(const std::optional<fs::path>& data_dir) {
    CheckResult result;
    if (!data_dir) return result;

    // Declared outside the try block because the descriptor must live on into the guard: closing
    // it would drop the lock.
    platform::Fd lock_fd;
    try {
        platform::create_private_folders(*data_dir);
        const fs::path lock_path = *data_dir / "instance.lock";
        // Private to the user: another account must not be able to lock it.
        lock_fd = platform::open_fd(lock_path, O_RDWR | O_CREAT, platform::kPrivateFileMode);
        if (!lock_fd.valid()) throw core::error_from_io(errno);
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, the one error that means
        // another copy. The kernel drops the lock when its holder ends, even after a crash, so a
        // leftover lock file blocks nobody.
        if (flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err != EWOULDBLOCK) throw core::error_from_io(err);
            result.outcome = CheckResult::Outcome::AnotherCopy;
            // The answer affects `shown` alone. Even if the first copy has not published its port
            // yet or stays silent, this run still counts as another copy.
            result.shown = ask_to_show(*data_dir);
            log::info(
                kLogTarget,
                "Sorvanel is already running with this data folder; not opening a second window",
                {{"shown", result.shown}});
            return result;
        }
    } catch (const core::CoreError& e) {
        log::warn(kLogTarget, "could not check for another copy on this data folder",
                  {{"error", e.display()}});
        // The outcome is still Unchecked and there is no guard, so a folder that cannot be locked
        // does not keep the program from starting.
        return result;
    }

    std::string token = make_token();
    platform::Fd listener;
    try {
        // A failure here leaves `listener` invalid but keeps the lock, so this is still the first
        // copy, only without a way to be asked.
        listener = listen_and_publish(*data_dir, token);
    } catch (const core::CoreError& e) {
        log::warn(kLogTarget, "a second copy will not be able to show this window",
                  {{"error", e.display()}});
    }
    result.outcome = CheckResult::Outcome::FirstCopy;
    result.guard.emplace(std::move(token), std::move(lock_fd), std::move(listener));
    return result;
}

bool serve_connection(int fd, const std::string& token, const std::function<void()>& show) {
    const auto line = read_line(fd, kRequestLimit);
    if (!line || !core::text::is_valid_utf8(*line)) return false;
    // The whole trimmed line must match, so a wrong token or extra words get no reply.
    if (core::text::trim(*line) != "show " + token) return false;
    log::info(kLogTarget, "another copy was started on this data folder; showing this window");
    // Called before the reply, so "ok" tells the other copy that the request was acted on. An
    // empty function is skipped and still answered.
    if (show) show();
    write_all(fd, "ok\n");
    return true;
}

// Connections are handled one after another on the calling thread, so `show` runs there too and
// holds up later requests until it returns.
void serve_show_requests(int listener_fd, const std::string& token,
                         const std::function<void()>& show) {
    while (true) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR) usleep(10'000);  // never spin on a broken listener
            continue;
        }
        if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)
            serve_connection(fd, token, show);
        // serve_connection leaves the descriptor open on all its paths; this is where it is
        // closed, matched or not.
        close(fd);
    }
}

}  // namespace sorvanel::desktop::instance
