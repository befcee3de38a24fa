#pragma once

// The open documents: files read once into memory under a fresh id, which
// every document task then works on; nothing refers back to the file. At
// most 20 documents and 4,000,000 characters of text are kept at once.
// Nothing is written to disk.

#include "sorvanel/core/json.hpp"
#include "sorvanel/documents/reader.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorvanel::documents::library {

inline constexpr std::size_t kMaxOpenDocuments = 20;
inline constexpr std::uint64_t kMaxOpenCharacters = 4'000'000;

struct OpenDocument {
    std::string id;
    std::string name;
    reader::DocumentFormat format = reader::DocumentFormat::PlainText;
    std::uint64_t size_bytes = 0;
    std::uint64_t characters = 0;
    std::uint64_t words = 0;
    std::uint32_t estimated_tokens = 0;
    bool truncated = false;
    std::int64_t opened_at = 0;
    std::string text;
};

using DocumentMap = std::unordered_map<std::string, OpenDocument>;

// The shared library; the mutex is held for short spans only (never while a
// file is read).
struct Library {
    std::mutex mutex;
    DocumentMap documents;
};

// The summary the interface sees: every field but the text.
core::json::Json summary_json(const OpenDocument& document);

// The caller holds the lock. NotFound "document <id>".
const OpenDocument& get_document(const DocumentMap& documents, const std::string& id);
const std::string& document_text(const DocumentMap& documents, const std::string& id);

// Reads the file at the full path `path` and adds it. Throws CoreError; a
// failure leaves the library unchanged.
core::json::Json open_document(Library& library, std::string_view path);
// Newest first; documents of the same second by id.
core::json::Json list_documents(Library& library);
// NotFound "document <id>" when it is not open.
void close_document(Library& library, const std::string& id);

}  // namespace sorvanel::documents::library
