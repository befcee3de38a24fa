#include "sorvanel/llama/architectures.hpp"

#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The library is searched as a stream: each read is appended to the last
// `needle` bytes of the one before, so a match that straddles two reads is
// still seen, and a match is only counted where its first byte lies past
// the first byte of the window (that byte is the one before the match).

namespace sorvanel::llama::architectures {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBytes = std::size_t{256} * 1024;

bool is_library_name(std::string_view name) {
    if (name.size() < 9) return false;
    if (name == "llama.dll") return true;
    if (!name.starts_with("libllama.")) return false;
    return name.ends_with(".dylib") || name.find(".so", 1) != std::string_view::npos;
}

bool is_link_or_unknown(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode);
}

}  // namespace

std::string_view support_word(ArchitectureSupport support) {
    switch (support) {
        case ArchitectureSupport::Supported:
            return "supported";
        case ArchitectureSupport::NotSupported:
            return "not_supported";
        case ArchitectureSupport::Unknown:
            break;
    }
    return "unknown";
}

std::vector<fs::path> find_backend_library(const std::vector<fs::path>& entries) {
    std::vector<fs::path> found;
    for (const auto& entry : entries) {
        const std::string name = entry.filename().string();
        if (core::text::is_valid_utf8(name) && is_library_name(name)) found.push_back(entry);
    }
    return found;
}

ArchitectureSupport library_supports(const fs::path& library, std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return ArchitectureSupport::NotSupported;
    // O_NONBLOCK: a FIFO put in the library's place must not hang the open.
    const platform::Fd file = platform::open_fd(library, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat info;
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ArchitectureSupport::Unknown;

    std::string needle(name);
    needle.push_back('\0');
    const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
    bool seen_as_tail = false;
    bool at_file_start = true;
    std::string window;
    std::string chunk(kReadBytes, '\0');
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return ArchitectureSupport::Unknown;
        }
        if (n == 0) break;
        window.append(chunk.data(), static_cast<std::size_t>(n));
        // The file's first byte has nothing before it: a match there can
        // only be a tail.
        auto from = window.begin() + (at_file_start ? 0 : 1);
        for (;;) {
            const auto match = std::search(from, window.end(), search);
            if (match == window.end()) break;
            if (match != window.begin() && *(match - 1) == '\0')
                return ArchitectureSupport::Supported;
            seen_as_tail = true;
            from = match + 1;
        }
        at_file_start = false;
        if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
    return seen_as_tail ? ArchitectureSupport::Unknown : ArchitectureSupport::NotSupported;
}

ArchitectureSupport architecture_supported(const std::optional<binary::BackendInfo>& backend,
                                           std::string_view name) {
    if (!backend) return ArchitectureSupport::Unknown;
    if (name.empty() || name.size() > kMaxNameBytes) return ArchitectureSupport::NotSupported;
    const fs::path server(backend->path);
    if (!server.has_parent_path()) return ArchitectureSupport::Unknown;

    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(server.parent_path(), ec);
    if (ec) return ArchitectureSupport::Unknown;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the rest of the listing cannot be read
        entries.push_back(it->path());
    }
    std::vector<fs::path> libraries = find_backend_library(entries);
    if (libraries.empty()) return ArchitectureSupport::Unknown;
    std::stable_partition(libraries.begin(), libraries.end(),
                          [](const fs::path& p) { return !is_link_or_unknown(p); });
    return library_supports(libraries.front(), name);
}

}  // namespace sorvanel::llama::architectures
