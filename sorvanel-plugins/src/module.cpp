#include "sorvanel/plugins/module.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"
#include "sorvanel/core/text.hpp"

#include <openssl/evp.h>

#include <array>
#include <span>

namespace sorvanel::plugins {

bool is_wasm_module(std::string_view bytes) {
    return bytes.size() >= 8 && bytes.substr(0, 4) == std::string_view("\0asm", 4);
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != 32)
        throw core::CoreError::runtime("SHA-256 is not available");
    return core::hex_encode(std::span(digest.data(), length));
}

bool same_digest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::text::ascii_lower(a) == core::text::ascii_lower(b);
}

}  // namespace sorvanel::plugins
