#pragma once

// What is checked of a plug-in's module bytes, once they are in memory: the
// WebAssembly header and the digest recorded at installation.

#include <string>
#include <string_view>

namespace sorvanel::plugins {

// At least 8 bytes (magic and version) and the magic "\0asm".
bool is_wasm_module(std::string_view bytes);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Two digests are the same when they have the same length and the same
// digits, ASCII letters compared without regard to case.
bool same_digest(std::string_view a, std::string_view b);

}  // namespace sorvanel::plugins
