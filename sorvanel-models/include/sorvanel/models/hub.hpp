#pragma once

// Links to one GGUF file on the model hub: taking a link apart, pinning it to
// the commit its revision names, finding the file's size and published digest
// in that commit's tree, and reading the first 16 MiB of the file to inspect
// its header before anything is downloaded. Nothing is cached: every
// resolution makes its own client and its own requests, and sends no
// credentials, so private and gated repositories are refused, never asked for.

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/descriptor.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/models/gguf_inspection.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::models::hub {

inline constexpr std::string_view kDefaultBase = "https://huggingface.co";
// JSON answers of the hub are read up to this size; a longer one is refused.
inline constexpr std::size_t kMaxAnswerBytes = 8'388'608;
// The header probe reads at most this much of a file.
inline constexpr std::size_t kProbeBytes = 16'777'216;
// Assumed memory need beyond the file when its header could not be read.
inline constexpr std::uint64_t kUnreadHeaderOverhead = 872'415'232;
inline constexpr std::size_t kMaxSegmentChars = 128;

// A link taken apart; every part has passed is_safe_segment.
struct HubLink {
    std::string owner;
    std::string repo;
    std::string revision;
    std::string path;  // the fifth and later segments joined with "/"

    bool operator==(const HubLink&) const = default;
};

// What every request of one resolution uses.
struct HubClient {
    std::string base;  // scheme and host, no trailing slash
    // User agent, redirect limit and (test builds) the trusted certificate.
    download::HttpAgent agent;
    std::chrono::seconds connect_timeout{10};
    // Covers connecting, sending and reading the whole answer.
    std::chrono::seconds overall_timeout{60};
};

// A client for `base` with the agent's user agent and certificate settings,
// a 10 s connect and a 60 s overall time-out.
HubClient new_client(std::string base, const download::HttpAgent& agent);

// One GGUF file on the hub pinned to a commit.
struct HubFile {
    std::string owner;
    std::string repo;
    std::string path;
    std::string file_name;
    std::string revision;  // the commit, 40 hexadecimal digits as the hub wrote them
    std::uint64_t size_bytes = 0;
    std::string sha256;  // lower-case
    std::optional<std::string> license;
    std::string url;
    std::optional<gguf::GgufInspection> inspection;

    bool operator==(const HubFile&) const = default;
};

// {"owner","repo","path","file_name","revision","size_bytes","sha256",
//  "license","url","inspection"}
core::json::Json hub_file_to_json(const HubFile& file);

// 1 to 128 characters of A-Z, a-z, 0-9, "-", "." and "_", and neither "."
// nor "..": a segment that is safe in a path and in an address unescaped.
bool is_safe_segment(std::string_view segment);

// Trims white space, then checks that the link is a file link of `base`
// ("<base>/<owner>/<repo>/blob|resolve/<revision>/<path>") and takes it
// apart. Throws InvalidInput with the problem key: not_huggingface,
// not_a_file or not_gguf ("models.link.problem.…").
HubLink parse_link(std::string_view link, std::string_view base);

struct TreeEntry {
    std::string path;
    struct Lfs {
        std::string oid;
        std::uint64_t size = 0;
    };
    std::optional<Lfs> lfs;
};

// The first entry whose path equals `path` byte for byte.
std::optional<TreeEntry> find_tree_entry(std::vector<TreeEntry> entries, std::string_view path);

// The revision request, the tree request and the header probe. Throws
// CoreError: InvalidInput with a link problem key (private, gated,
// missing), Runtime for an unreachable hub, another status, an unreadable
// answer, or an answer without commit or digest.
HubFile resolve_hub_link(const HubClient& client, const HubLink& link,
                         const gguf::ArchitectureCheck& check);

// The header inspection from the file's first 16 MiB, or nothing when any
// step fails. Never throws.
std::optional<gguf::GgufInspection> probe_remote_gguf(const HubClient& client,
                                                      const std::string& url,
                                                      const std::string& file_name,
                                                      std::uint64_t size_bytes,
                                                      const gguf::ArchitectureCheck& check);

// The descriptor a linked file is downloaded and installed under: id
// "hf-<slug of owner-stem>", source link, digest and address pinned.
ModelDescriptor descriptor_from_link(const HubFile& file);

}  // namespace sorvanel::models::hub
