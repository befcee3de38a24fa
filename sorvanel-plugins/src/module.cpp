/*
 * Recognises WebAssembly binaries by their header, and computes and compares SHA-256 digests as
 * hex text.
 */
#include "sorvanel/plugins/module.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/sha256.hpp"
#include "sorvanel/core/text.hpp"

namespace sorvanel::plugins {

bool is_wasm_module(std::string_view bytes) {
    // The header is four magic bytes plus four version bytes; only the magic is compared. The
    // explicit length keeps the leading NUL in the literal.
    return bytes.size() >= 8 && bytes.substr(0, 4) == std::string_view("\0asm", 4);
}

std::string sha256_hex(std::string_view bytes) { return core::Sha256::of(bytes); }

bool same_digest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::text::ascii_lower(a) == core::text::ascii_lower(b);
}

}  // namespace sorvanel::plugins
