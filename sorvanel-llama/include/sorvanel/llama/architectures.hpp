#pragma once

// Whether the installed server knows a model architecture ("llama", "qwen2"),
// answered by looking for the name among the strings of its llama library.
//
// The library's linker shares string tails: where one architecture name ends
// another ("qwen2" inside "rwkv6qwen2"), only the longer string is stored and
// the shorter one points into it. So the name as a string of its own (a zero
// byte on both sides) means supported; the name found only as the tail of a
// longer string means it may well be supported and the answer is Unknown;
// not found at all means not supported.

#include "sorvanel/llama/binary.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::llama::architectures {

enum class ArchitectureSupport { Supported, NotSupported, Unknown };
std::string_view support_word(ArchitectureSupport support);  // "supported", ...

// Longest name that is looked for; a longer one is not supported.
inline constexpr std::size_t kMaxNameBytes = 64;

// The entries of a folder that are llama library files: "libllama.so" and
// its versioned names ("libllama.so.0"), also "llama.dll" and
// "libllama.*.dylib"; letter case counts. Listing order is kept.
std::vector<std::filesystem::path> find_backend_library(
    const std::vector<std::filesystem::path>& entries);

// The answer for the library beside the server; Unknown without a server, a
// listable folder, a library or a readable one. Regular files are preferred
// to symbolic links (a versioned file and its links are the same library).
ArchitectureSupport architecture_supported(const std::optional<binary::BackendInfo>& backend,
                                           std::string_view name);

// The answer for one library file, read as a stream.
ArchitectureSupport library_supports(const std::filesystem::path& library, std::string_view name);

}  // namespace sorvanel::llama::architectures
