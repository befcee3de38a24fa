/*
 * Computes SHA-256 digests as hex text through OpenSSL's EVP interface. A Sha256 object takes any
 * number of update calls and then one finish, after which it is spent; Sha256::of runs the whole
 * sequence for a single buffer.
 */
#include "sorvanel/core/sha256.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"

#include <openssl/evp.h>

#include <array>
#include <span>

namespace sorvanel::core {
namespace {

[[noreturn]] void unavailable() { throw CoreError::runtime("SHA-256 is not available"); }

}  // namespace

// Defined here so that OpenSSL types stay within this source file.
struct Sha256::Context {
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx;
    bool finished = false;
};

Sha256::Sha256() : m_context(std::make_unique<Context>()) {
    m_context->ctx.reset(EVP_MD_CTX_new());
    if (!m_context->ctx || EVP_DigestInit_ex(m_context->ctx.get(), EVP_sha256(), nullptr) != 1)
        unavailable();
}

// Defaulted here, where Context is complete, because unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    // Misuse of this class, not a fault of the data.
    if (m_context->finished) throw std::logic_error("Sha256::update after finish");
    if (EVP_DigestUpdate(m_context->ctx.get(), data, size) != 1) unavailable();
}

std::string Sha256::finish() {
    if (m_context->finished) throw std::logic_error("Sha256::finish called twice");
    // Set before the final step, so an object whose finish failed cannot be used again either.
    m_context->finished = true;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A SHA-256 digest has 32 bytes, which gives 64 hex digits.
    if (EVP_DigestFinal_ex(m_context->ctx.get(), digest.data(), &length) != 1 || length != 32)
        unavailable();
    return hex_encode(std::span<const unsigned char>(digest.data(), length));
}

std::string Sha256::of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

}  // namespace sorvanel::core
