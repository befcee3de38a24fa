#pragma once

// Bringing model files into the models folder, and the digest routines that
// downloads, re-verification and the inference runtime share: a file's
// SHA-256 and its comparison with the digest a descriptor trusts.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sorvanel/models/descriptor.hpp"

namespace sorvanel::models::download {

// Files are read and hashed in pieces of this size.
inline constexpr std::size_t kPieceSize = 262'144;

// SHA-256 of the whole file as 64 lower-case hexadecimal digits. Throws Io
// "cannot open <path>: <error>" or "cannot read <path>: <error>".
std::string sha256_file(const std::filesystem::path& path);
// The same, asking `stop` between pieces: nothing once it answers true, so a
// caller that gives up never waits for the rest of a multi-gigabyte file.
std::optional<std::string> sha256_file_unless(const std::filesystem::path& path,
                                              const std::function<bool()>& stop);

// Hashes the file and compares the digest with `expected`: no expected digest
// gives no trusted checksum; the same length and the same digits with ASCII
// letters matched regardless of case give verified; anything else a
// mismatch. Throws what sha256_file throws.
VerifyOutcome verify_digest(const std::filesystem::path& path,
                            const std::optional<std::string>& expected);

}  // namespace sorvanel::models::download
