// Every text that reaches a request address has passed the segment rule, so
// nothing is ever escaped or interpreted by the server as a second path.
// Answers are read through hard limits (8 MiB of JSON, 16 MiB of a file's
// head) and a 60 s overall time-out, so a hub that answers forever or
// answers too much costs one bounded request, never memory or a hung worker.

#include "sorvanel/models/hub.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/hex.hpp"
#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/models/gguf.hpp"
#include "sorvanel/models/import.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/http.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace sorvanel::models::hub {
namespace {

using core::CoreError;
using core::json::Json;

// These keys are thrown as the whole text of an invalid_input error, so the text itself is the
// key. A 401, 403 or 404 answer to a JSON request gives the private key; the missing key is kept
// for a file that the folder listing does not offer for download.
constexpr std::string_view kNotHuggingface = "models.link.problem.not_huggingface";
constexpr std::string_view kNotAFile = "models.link.problem.not_a_file";
constexpr std::string_view kNotGguf = "models.link.problem.not_gguf";
constexpr std::string_view kPrivate = "models.link.problem.private";
constexpr std::string_view kGated = "models.link.problem.gated";
constexpr std::string_view kMissing = "models.link.problem.missing";
// Caps the slug alone. With the "hf-" put before it, an id from a link is at most 83 characters
// long.
constexpr std::size_t kHubIdChars = 80;

// What to do with a body longer than the limit.
enum class Overflow {
    Refuse,  // the answer is unreadable
    Keep,    // keep the first `limit` bytes, read nothing more
};

struct Answer {
    long status = 0;
    std::string body;
    // Set only under Overflow::Refuse. Under Keep a shortened body is the expected result and is
    // not reported here.
    bool over_limit = false;
};

// Shared by get and on_body during one transfer. The body never grows past the limit, which is
// what keeps the subtraction in on_body from wrapping below zero.
struct Reading {
    std::string body;
    std::size_t limit = 0;
    bool over_limit = false;
};

// The libcurl write callback. With a limit of 8 and 6 bytes stored, a piece of 5 leaves room for
// 2: two bytes are appended, over_limit is set and the transfer ends. A body of exactly the limit
// is not over it. It is noexcept because a C++ exception must not travel through libcurl's C
// frames.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* reading = static_cast<Reading*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = reading->limit - reading->body.size();
    try {
        reading->body.append(data, std::min(bytes, room));
    } catch (const std::bad_alloc&) {
        // Leaves over_limit unset, which is how get tells a failed allocation from a body that was
        // cut on purpose.
        return CURL_WRITEFUNC_ERROR;
    }
    if (bytes > room) {
        // Ends the transfer: what follows is never read.
        reading->over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// One GET. An answer of any status is an answer; only no answer at all
// throws (Runtime "Hugging Face could not be reached: …").
Answer get(const HubClient& client, const std::string& url, std::size_t limit, Overflow overflow,
           const std::optional<std::string>& range = std::nullopt) {
    platform::http::Options options;
    options.reach = platform::http::Reach::Https;
    options.user_agent = client.agent.user_agent;
    options.connect_timeout = client.connect_timeout;
    options.overall_timeout = client.overall_timeout;
#ifdef SORVANEL_TESTING
    options.ca_file = client.agent.ca_file;
#endif
    platform::http::Request request(url, std::move(options));
    if (!request.valid())
        throw CoreError::runtime("Hugging Face could not be reached: no HTTP client");
    Reading reading;
    reading.limit = limit;
    // The range is only a request. A server may ignore it and send the whole file, and then the
    // limit in on_body does the cutting.
    if (range) request.add_header("Range: " + *range);
    request.on_body(&on_body, &reading);
    const CURLcode result = request.perform();
    Answer answer;
    answer.status = request.status();
    // Stopping in on_body surfaces as CURLE_WRITE_ERROR, so that code counts as success when the
    // limit caused it. Any other error, a write error without the flag included, means there is no
    // usable answer.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && reading.over_limit)) {
        const std::string text = request.describe(result);
        throw CoreError::runtime("Hugging Face could not be reached: " + text);
    }
    answer.over_limit = reading.over_limit && overflow == Overflow::Refuse;
    answer.body = std::move(reading.body);
    return answer;
}

[[noreturn]] void unreadable(const std::string& why) {
    throw CoreError::runtime("unreadable answer from Hugging Face: " + why);
}

// The status rules both JSON requests share; answers the parsed body.
core::json::Document json_answer(const HubClient& client, const std::string& url) {
    const Answer answer = get(client, url, kMaxAnswerBytes, Overflow::Refuse);
    // One key covers all three statuses, so the caller cannot tell a repository that does not
    // exist from one that is closed to it.
    if (answer.status == 401 || answer.status == 403 || answer.status == 404)
        throw CoreError::invalid_input(std::string(kPrivate));
    if (answer.status != 200)
        throw CoreError::runtime("Hugging Face answered with status " +
                                 std::to_string(answer.status));
    // Checked before parsing, because a body cut at the limit is incomplete JSON and would be
    // reported as a syntax error instead of as too large.
    if (answer.over_limit) unreadable("the answer is larger than 8 MiB");
    try {
        return core::json::parse_strict(answer.body);
    } catch (const core::json::JsonError& error) {
        unreadable(error.what());
    }
}

struct RepoInfo {
    std::string sha;
    bool gated = false;
    bool refused = false;  // private or disabled
    std::optional<std::string> license;
};

RepoInfo read_repo_info(const core::json::Document& doc) {
    RepoInfo info;
    try {
        const core::json::ObjectReader object(doc);
        info.sha = object.string("sha");
        info.refused = object.opt_boolean("private").value_or(false) ||
                       object.opt_boolean("disabled").value_or(false);
        // Absent, null and false mean open. Anything else counts as gated, a string such as
        // "manual" as well as true, so an unfamiliar value refuses the file instead of letting it
        // through.
        if (const Json* gated = object.find("gated"))
            info.gated = !(gated->is_null() || (gated->is_boolean() && !gated->get<bool>()));
        if (const Json* card = object.find("cardData"); card && card->is_object()) {
            // A license that is not a string is passed over, not treated as an error: it is only
            // descriptive, and a missing one does not stop the link.
            if (const auto it = card->find("license"); it != card->end() && it->is_string())
                info.license = it->get<std::string>();
        }
    } catch (const core::json::JsonError& error) {
        unreadable(error.what());
    }
    return info;
}

std::vector<TreeEntry> read_tree(const core::json::Document& doc) {
    std::vector<TreeEntry> entries;
    try {
        const Json& root = doc.root();
        if (!root.is_array())
            throw core::json::JsonError(core::json::invalid_type(root, "a sequence"));
        for (std::size_t i = 0; i < root.size(); ++i) {
            const core::json::ObjectReader object(root[i], &doc, "/" + std::to_string(i));
            TreeEntry entry;
            entry.path = object.string("path");
            // Entries without "lfs" stay in the list with no digest or size. resolve_hub_link
            // later refuses such an entry if it is the one the link names.
            if (object.has("lfs")) {
                const core::json::ObjectReader lfs = object.object("lfs");
                entry.lfs = TreeEntry::Lfs{lfs.string("oid"), lfs.u64("size")};
            }
            entries.push_back(std::move(entry));
        }
    } catch (const core::json::JsonError& error) {
        unreadable(error.what());
    }
    return entries;
}

// $TMPDIR when set to something, else /tmp.
std::string temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

// The base must come without a trailing slash, since parse_link and resolve_hub_link both add
// their own. The time-outs keep the values HubClient gives them.
HubClient new_client(std::string base, const download::HttpAgent& agent) {
    HubClient client;
    client.base = std::move(base);
    client.agent = agent;
    return client;
}

Json hub_file_to_json(const HubFile& file) {
    Json out = Json::object();
    out["owner"] = file.owner;
    out["repo"] = file.repo;
    out["path"] = file.path;
    out["file_name"] = file.file_name;
    out["revision"] = file.revision;
    out["size_bytes"] = file.size_bytes;
    out["sha256"] = file.sha256;
    out["license"] = core::json::opt(file.license);
    out["url"] = file.url;
    // The member is present even when the header could not be read; it is null then.
    out["inspection"] =
        file.inspection ? gguf::inspection_to_json(*file.inspection) : Json(nullptr);
    return out;
}

// An allow-list, so a percent sign, a query mark, a space and non-ASCII bytes all fail. "a%2Fb"
// stops at the percent sign and cannot turn into two segments on the server. The two dot names
// consist of allowed characters and need their own test.
bool is_safe_segment(std::string_view segment) {
    if (segment.empty() || segment.size() > kMaxSegmentChars) return false;
    if (segment == "." || segment == "..") return false;
    for (const char c : segment) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Takes base/owner/repo/blob/revision/path. For a rest of "org/tiny/blob/main/q4/tiny.gguf" the
// owner is "org", the repo "tiny", the revision "main" and the path "q4/tiny.gguf".
HubLink parse_link(std::string_view link, std::string_view base) {
    const std::string_view trimmed = core::text::trim(link);
    const std::string prefix = std::string(base) + "/";
    // An exact, case-sensitive comparison that includes the scheme. The slash in the prefix keeps
    // a longer host name that merely begins with the base from matching.
    if (!trimmed.starts_with(prefix)) throw CoreError::invalid_input(std::string(kNotHuggingface));
    std::string_view rest = trimmed.substr(prefix.size());
    // Drops a query or fragment such as "?download=true", which would otherwise stick to the file
    // name and fail the segment rule.
    rest = rest.substr(0, rest.find_first_of("?#"));

    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        const std::size_t slash = rest.find('/', start);
        // At the last piece slash is npos, and substr clamps the huge count to the end of the
        // text. Doubled or trailing slashes yield empty segments, which the segment rule below
        // refuses.
        segments.push_back(rest.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // The size test comes first, so segments[2] is read only when it exists. Five is the minimum:
    // owner, repo, the blob or resolve word, revision and one path segment.
    if (segments.size() < 5 || (segments[2] != "blob" && segments[2] != "resolve"))
        throw CoreError::invalid_input(std::string(kNotAFile));
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i != 2 && !is_safe_segment(segments[i]))
            throw CoreError::invalid_input(std::string(kNotAFile));
    }
    HubLink out{std::string(segments[0]), std::string(segments[1]), std::string(segments[3]), {}};
    for (std::size_t i = 4; i < segments.size(); ++i) {
        if (i > 4) out.path += '/';
        out.path += segments[i];
    }
    if (!core::text::ascii_lower(out.path).ends_with(".gguf"))
        throw CoreError::invalid_input(std::string(kNotGguf));
    return out;
}

// Compares the full path from the repository root, not the bare file name. The list is taken by
// value so that the match can be moved out of it.
std::optional<TreeEntry> find_tree_entry(std::vector<TreeEntry> entries, std::string_view path) {
    for (auto& entry : entries)
        if (entry.path == path) return std::move(entry);
    return std::nullopt;
}

HubFile resolve_hub_link(const HubClient& client, const HubLink& link,
                         const gguf::ArchitectureCheck& check) {
    const std::string repo_api = client.base + "/api/models/" + link.owner + "/" + link.repo;
    // The only request that uses the revision as the link wrote it; its answer supplies the commit
    // for all later addresses.
    const RepoInfo info =
        read_repo_info(json_answer(client, repo_api + "/revision/" + link.revision));
    if (info.refused) throw CoreError::invalid_input(std::string(kPrivate));
    if (info.gated) throw CoreError::invalid_input(std::string(kGated));
    if (!core::is_hex_text(info.sha, 40))
        throw CoreError::runtime("Hugging Face returned no commit");

    // From here on the commit stands for the revision, so the listing, the
    // probe and the download all see the same files.
    const std::string& commit = info.sha;
    const std::size_t last_slash = link.path.rfind('/');
    std::string tree_url = repo_api + "/tree/" + commit;
    // Lists just the file's own folder. For "q4/tiny.gguf" the address ends in "/q4"; a path
    // without a slash lists the root.
    if (last_slash != std::string::npos) tree_url += "/" + link.path.substr(0, last_slash);
    const auto entry = find_tree_entry(read_tree(json_answer(client, tree_url)), link.path);
    // An entry without LFS data has no SHA-256 to check a download against, so it is refused just
    // like an absent one.
    if (!entry || !entry->lfs) throw CoreError::invalid_input(std::string(kMissing));
    if (!core::is_hex_text(entry->lfs->oid, 64))
        throw CoreError::runtime("Hugging Face returned no SHA-256 for the file");

    HubFile file;
    file.owner = link.owner;
    file.repo = link.repo;
    file.path = link.path;
    file.file_name = last_slash == std::string::npos ? link.path : link.path.substr(last_slash + 1);
    file.revision = commit;
    file.size_bytes = entry->lfs->size;
    file.sha256 = core::text::ascii_lower(entry->lfs->oid);
    file.license = info.license;
    file.url =
        client.base + "/" + link.owner + "/" + link.repo + "/resolve/" + commit + "/" + link.path;
    // Comes last because it may yield nothing: the link still resolves, with size and digest
    // already taken from the listing.
    file.inspection = probe_remote_gguf(client, file.url, file.file_name, file.size_bytes, check);
    return file;
}

std::optional<gguf::GgufInspection> probe_remote_gguf(const HubClient& client,
                                                      const std::string& url,
                                                      const std::string& file_name,
                                                      std::uint64_t size_bytes,
                                                      const gguf::ArchitectureCheck& check) {
    try {
        const Answer answer = get(client, url, kProbeBytes, Overflow::Keep,
                                  "bytes=0-" + std::to_string(kProbeBytes - 1));
        // 206 means the range was honoured. 200 means the whole file was on its way, and
        // Overflow::Keep has reduced it to the same head.
        if (answer.status != 200 && answer.status != 206) return std::nullopt;

        const auto now = std::chrono::system_clock::now().time_since_epoch();
        if (now.count() < 0) return std::nullopt;
        const std::string path =
            temporary_folder() + "/sorvanel-header-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
            ".gguf";
        // A new private file that no link can redirect; a name that exists
        // already costs this probe its inspection.
        {
            // The inner block closes the descriptor before read_gguf_header opens the file again
            // by its path.
            const platform::Fd fd = platform::open_fd(
                path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, platform::kPrivateFileMode);
            if (!fd.valid()) return std::nullopt;
            const char* data = answer.body.data();
            std::size_t left = answer.body.size();
            while (left > 0) {
                // A write may take fewer bytes than offered, so the loop advances by what was
                // taken. An interrupted call is repeated; any other failure removes the partial
                // file.
                const ssize_t n = ::write(fd.get(), data, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ::unlink(path.c_str());
                    return std::nullopt;
                }
                data += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        std::optional<gguf::GgufFacts> facts;
        try {
            facts = gguf::read_gguf_header(path);
        } catch (const CoreError&) {
            // A header longer than the bytes read, or no GGUF at all: the
            // file is judged on its size alone.
        }
        ::unlink(path.c_str());
        if (!facts) return std::nullopt;
        // Passes the name and full size of the remote file, because the temporary copy holds only
        // its head under a made-up name.
        return gguf::inspect_gguf(*facts, file_name, size_bytes, check);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ModelDescriptor descriptor_from_link(const HubFile& file) {
    std::string stem = file.file_name;
    while (stem.ends_with(".gguf")) stem.resize(stem.size() - 5);
    while (stem.ends_with(".GGUF")) stem.resize(stem.size() - 5);
    // Built from owner and file stem; the repo takes no part. Owner "Some_Org" with
    // "Tiny-1.5.Q4.gguf" becomes "hf-some-org-tiny-1-5-q4".
    const std::string id = "hf-" + store::slug(file.owner + "-" + stem, kHubIdChars);

    ModelDescriptor d;
    if (file.inspection) {
        d = store::descriptor_from_inspection(*file.inspection, id);
    } else {
        d.id = id;
        d.name = stem;
        d.quantization = Quantization::Other;
        // Without a header the file size plus a fixed overhead stands in for the memory estimate.
        // The sum saturates, so a huge listed size cannot wrap into a small need.
        d.min_memory_bytes = core::saturating_add(file.size_bytes, kUnreadHeaderOverhead);
        d.profile.thinking = ThinkingMode::Unknown;
    }
    // These assignments must follow the branch above, since descriptor_from_inspection marks the
    // model as imported and takes publisher and size from the inspection. The header's license
    // survives only when the repository names none.
    d.source = ModelSource::Link;
    d.publisher = file.owner + " (Hugging Face)";
    if (file.license) d.license = file.license;
    d.file_size_bytes = file.size_bytes;
    d.sha256 = file.sha256;
    d.download_url = file.url;
    return d;
}

}  // namespace sorvanel::models::hub
