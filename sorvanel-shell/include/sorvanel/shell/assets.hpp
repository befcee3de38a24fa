#pragma once

// The web assets compiled into the program: each file of the interface's
// build folder, Brotli-compressed, with its content type, plus the CSP source
// expressions of its scripts. The table is generated at build time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::shell {

struct Asset {
    const char* path;  // key with a leading "/"
    std::span<const unsigned char> packed;
    std::size_t size;  // bytes once decompressed
    const char* content_type;
};

struct AssetTable {
    std::span<const Asset> assets;
    const char* const* script_hashes;  // "'sha256-…'", null-terminated list, in table order

    std::vector<std::string> hashes() const;
};

struct ServedAsset {
    std::string bytes;
    std::string content_type;
};

// The decompressed bytes of `path`, or nothing for an unknown key or a
// damaged entry.
std::optional<ServedAsset> lookup_asset(const AssetTable& table, std::string_view path);

namespace generated {
// The interface; the test page in test builds of the shell's own tests.
AssetTable interface_assets();
AssetTable window_icon();
}  // namespace generated

}  // namespace sorvanel::shell
