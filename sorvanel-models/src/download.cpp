#include "sorvanel/models/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"

namespace sorvanel::models::download {
namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

[[noreturn]] void fail_digest() { throw core::CoreError::runtime("SHA-256 is not available"); }

}  // namespace

std::string sha256_file(const std::filesystem::path& path) {
    return *sha256_file_unless(path, [] { return false; });
}

std::optional<std::string> sha256_file_unless(const std::filesystem::path& path,
                                              const std::function<bool()>& stop) {
    const platform::Fd fd = platform::open_fd(path, O_RDONLY);
    if (!fd.valid()) throw core::io_error_with_context("cannot open " + path.string(), errno);
    // Model files are read once from start to end; let the kernel read ahead.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail_digest();

    std::vector<unsigned char> piece(kPieceSize);
    for (;;) {
        if (stop()) return std::nullopt;
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw core::io_error_with_context("cannot read " + path.string(), errno);
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n)) != 1)
            fail_digest();
    }

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 32) fail_digest();
    return core::hex_encode(std::span(digest.data(), length));
}

VerifyOutcome verify_digest(const std::filesystem::path& path,
                            const std::optional<std::string>& expected) {
    std::string computed = sha256_file(path);
    if (!expected) return VerifyOutcome::no_trusted_checksum(std::move(computed));
    if (expected->size() == computed.size() && core::text::ascii_lower(*expected) == computed)
        return VerifyOutcome::verified(std::move(computed));
    return VerifyOutcome::mismatch(*expected, std::move(computed));
}

}  // namespace sorvanel::models::download
