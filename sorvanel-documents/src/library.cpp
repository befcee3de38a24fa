/*
 * Opens files into an in-memory map of documents and serves their summaries and texts by id.
 * Opening validates the path, checks for room, reads the file with the mutex released, then checks
 * again under the lock before inserting. Opening, listing and closing lock the library's mutex
 * themselves. The lookups take the bare map and lock nothing, so their caller has to hold the
 * mutex while using the reference they return.
 */
#include "sorvanel/documents/library.hpp"

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/chunks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace sorvanel::documents::library {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

// Passing means that one more entry fits. Both calls in open_document hold the mutex, since the
// size is read from the shared map.
void check_room(const DocumentMap& documents) {
    if (documents.size() >= kMaxOpenDocuments) {
        throw core::CoreError::invalid_input(fmt::format(
            "Sorvanel keeps {} documents open at once. Close one first.", kMaxOpenDocuments));
    }
}

// File names may hold arbitrary bytes, so the last path component is made valid UTF-8 before it
// reaches messages and the JSON summary.
std::string document_name(const fs::path& canonical) {
    const std::string last = canonical.filename().string();
    if (last.empty()) return "document";
    return core::text::from_utf8_lossy(last);
}

}  // namespace

Json summary_json(const OpenDocument& document) {
    Json out = Json::object();
    out["id"] = document.id;
    out["name"] = document.name;
    out["format"] = reader::format_name(document.format);
    out["size_bytes"] = document.size_bytes;
    out["characters"] = document.characters;
    out["words"] = document.words;
    out["estimated_tokens"] = document.estimated_tokens;
    out["state"] = Json{{"kind", document.truncated ? "truncated" : "ready"}};
    out["opened_at"] = document.opened_at;
    return out;
}

// The reference points into the map itself: erasing the entry leaves it dangling.
const OpenDocument& get_document(const DocumentMap& documents, const std::string& id) {
    const auto found = documents.find(id);
    if (found == documents.end()) {
        throw core::CoreError::not_found(fmt::format("document {}", id));
    }
    return found->second;
}

const std::string& document_text(const DocumentMap& documents, const std::string& id) {
    return get_document(documents, id).text;
}

Json open_document(Library& library, std::string_view path) {
    if (core::text::trim(path).empty()) {
        throw core::CoreError::invalid_input("no file was chosen");
    }
    const fs::path given{std::string(path)};
    if (!given.is_absolute()) {
        throw core::CoreError::invalid_input("a document is opened by its full path");
    }
    std::error_code error;
    // The error_code overload turns a missing or unreachable file into a CoreError instead of a
    // filesystem exception. Symbolic links are resolved here, so the later steps all use the real
    // path.
    const fs::path canonical = fs::canonical(given, error);
    if (error) {
        throw core::CoreError::invalid_input(
            fmt::format("{} cannot be opened: {}", path, error.message()));
    }
    if (!fs::is_regular_file(canonical, error)) {
        throw core::CoreError::invalid_input(fmt::format("{} is not a file", canonical.string()));
    }
    {
        // Refuses early, before the costly read; the lock ends with this block so that other calls
        // are not held up meanwhile.
        std::lock_guard lock(library.mutex);
        check_room(library.documents);
    }
    const std::string name = document_name(canonical);
    const std::uint64_t size_bytes = fs::file_size(canonical, error);
    if (error) {
        throw core::CoreError::invalid_input(
            fmt::format("{} cannot be read: {}", name, error.message()));
    }
    reader::DocumentText read = reader::read_document(canonical);

    std::lock_guard lock(library.mutex);
    // The map may have filled during the unlocked read. With one place left, two simultaneous
    // opens both pass the first check, and the later one to lock is refused here.
    check_room(library.documents);
    // Recounted from the map on each open, so closing a document has no running total to adjust.
    // Reaching the limit exactly is still accepted.
    std::uint64_t held = 0;
    for (const auto& [id, open] : library.documents) held += open.characters;
    if (held + read.characters > kMaxOpenCharacters) {
        throw core::CoreError::invalid_input(fmt::format(
            "{} does not fit alongside the documents already open. Close one first.", name));
    }
    OpenDocument document;
    // Ids are fresh by construction; an entry is still never replaced.
    do {
        document.id = core::ids::prefixed_id("doc-");
    } while (library.documents.contains(document.id));
    document.name = name;
    document.format = read.format;
    document.size_bytes = size_bytes;
    document.characters = read.characters;
    document.words = read.words;
    document.estimated_tokens = chunks::estimate_tokens(read.text);
    document.truncated = read.truncated;
    document.opened_at = std::max<std::int64_t>(core::unix_now(), 0);
    document.text = std::move(read.text);
    // Summary and id are taken before the document is moved into the map, which leaves the local
    // object unusable for either.
    Json summary = summary_json(document);
    const std::string id = document.id;
    library.documents.emplace(id, std::move(document));
    return summary;
}

Json list_documents(Library& library) {
    std::vector<Json> summaries;
    std::vector<std::pair<std::int64_t, std::string>> order;
    {
        std::lock_guard lock(library.mutex);
        for (const auto& [id, document] : library.documents) {
            order.emplace_back(document.opened_at, id);
            summaries.push_back(summary_json(document));
        }
    }
    // Sorts positions rather than the summaries, keeping both vectors aligned. Newest comes first
    // and ties go by id: times 50, 70, 70 with ids a, c, b give the order 2, 1, 0.
    std::vector<std::size_t> index(summaries.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) {
        if (order[a].first != order[b].first) return order[a].first > order[b].first;
        return order[a].second < order[b].second;
    });
    Json out = Json::array();
    for (const std::size_t i : index) out.push_back(std::move(summaries[i]));
    return out;
}

void close_document(Library& library, const std::string& id) {
    std::lock_guard lock(library.mutex);
    if (library.documents.erase(id) == 0) {
        throw core::CoreError::not_found(fmt::format("document {}", id));
    }
}

}  // namespace sorvanel::documents::library
