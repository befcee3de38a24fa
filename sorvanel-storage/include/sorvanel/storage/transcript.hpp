#pragma once

// The two text forms of a stored conversation: a Markdown document for
// people, and the JSON transcript (version 1) that the import reads back.
//
// The import checks the whole file (path, size, encoding, structure, version,
// title, every message) before it writes anything, and then stores the
// conversation and all of its messages in one transaction: a failure on the
// way leaves no half-imported conversation behind. That transaction runs on
// the storage's writer connection, so reads are not held up by it.

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/storage/storage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::storage {

inline constexpr std::uint32_t kTranscriptVersion = 1;
inline constexpr std::uint64_t kMaxTranscriptBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kMaxTranscriptMessages = 10'000;
inline constexpr std::string_view kImportedSuffix = " (imported)";

enum class ExportFormat { Markdown, Json };

// "markdown" or "json".
std::string_view format_word(ExportFormat format);

struct TranscriptMessage {
    core::Role role = core::Role::User;
    std::string content;
    std::optional<std::int64_t> created_at;

    bool operator==(const TranscriptMessage&) const = default;
};

struct Transcript {
    std::uint32_t version = kTranscriptVersion;
    std::string exported_by;
    std::int64_t exported_at = 0;
    std::string title;
    std::optional<std::string> model_id;
    std::vector<TranscriptMessage> messages;

    bool operator==(const Transcript&) const = default;
};

struct ExportedConversation {
    std::string suggested_name;
    std::string contents;
};

// {"suggested_name", "contents"}
core::json::Json to_json(const ExportedConversation& exported);

// The title block, the model line when there is a model, "---", then each
// message under its role's heading, trimmed. Nothing is escaped.
std::string render_markdown(const core::Conversation& conversation,
                            const std::vector<core::Message>& messages);

// The transcript of a stored conversation, stamped with `exported_by` and
// `exported_at`.
Transcript make_transcript(const core::Conversation& conversation,
                           const std::vector<core::Message>& messages, std::string exported_by,
                           std::int64_t exported_at);

// Two-space indent, keys in their fixed order, no final line feed.
std::string render_transcript(const Transcript& transcript);

// A file name made from the title: characters other than letters, digits,
// blanks, "-" and "_" become "-", outer blanks and hyphens go, at most 60
// characters remain, "sorvanel-chat" when nothing does; then the extension.
std::string suggested_file_name(std::string_view title, ExportFormat format);

// Any thread. NotFound for an unknown id. The lock is taken once for the
// conversation and once for its messages; the text is built without it.
ExportedConversation export_conversation(Storage& storage, std::string_view id, ExportFormat format,
                                         std::string_view exported_by);

// Reads the structure only; the version, title and messages are checked by
// `import_transcript`. InvalidInput "this is not a Sorvanel transcript: …"
// with the reader's message and position. A transcript of more than 10,000
// messages is refused here already, before its messages are read, with the
// message `import_transcript` gives.
Transcript parse_transcript(std::string_view text);

// The text of the file at `path`, checked in order: absolute, resolvable,
// a regular file, at most 32 MiB, readable, valid UTF-8.
std::string read_transcript_file(std::string_view path);

// Any thread. Checks the version, the title, the message count and every
// message, then stores a new conversation titled "<title> (imported)" (the
// title alone when that would pass 200 characters) with the messages in
// order, all stamped with the current time, and the transcript's model id.
// One transaction: nothing is stored unless everything is.
core::Conversation import_transcript(Storage& storage, const Transcript& transcript);

// Any thread. `read_transcript_file`, `parse_transcript`, `import_transcript`.
core::Conversation import_transcript_file(Storage& storage, std::string_view path);

}  // namespace sorvanel::storage
