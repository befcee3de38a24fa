/*
 * Turns a stored conversation into Markdown or JSON text for export, and reads a JSON transcript
 * back in as a new conversation. Export loads the conversation and its messages, renders them and
 * derives a file name from the title. Import runs in stages: the file's bytes are read and
 * checked, the text is parsed into a Transcript, and its contents are checked and then stored in
 * one transaction. The database is not touched until the earlier stages have passed. Markdown goes
 * one way only; the JSON writer and reader must agree on their keys.
 */
#include "sorvanel/storage/transcript.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/ids.hpp"
#include "sorvanel/core/path.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/storage/conversations.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::storage {
namespace {

using core::json::Json;

// Counts characters of the title part alone. The extension is added after the cut, so a whole name
// can reach 63 characters with .md and 65 with .json.
constexpr std::size_t kSuggestedNameChars = 60;
constexpr std::string_view kFallbackName = "sorvanel-chat";

// Headings for the Markdown form only; the JSON form writes core::role_word, which has to be read
// back. The switch has no default, so a compiler that warns about unhandled enumerators can point
// out a role added later.
std::string_view role_label(core::Role role) {
    switch (role) {
        case core::Role::System:
            return "System";
        case core::Role::User:
            return "You";
        case core::Role::Assistant:
            return "Sorvanel";
    }
    return "";
}

// Letters and numbers of any script pass, so a title in Greek or Japanese keeps its words.
// Slashes, dots, colons and control characters do not, which means a title can add neither a
// folder nor an extension of its own to the name.
bool keeps_in_file_name(char32_t c) {
    if (c == U' ' || c == U'-' || c == U'_') {
        return true;
    }
    const auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) {
        return true;
    }
    // Decimal digits are not alphabetic in Unicode, so without this step "2024" would turn into
    // four hyphens.
    switch (u_charType(u)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// Returns a view into the argument, so the text passed in must outlive the result. Only the ends
// are cut: for "--a-b--" the first kept index is 2 and the last is 4, which gives the 3 characters
// "a-b".
std::string_view trim_hyphens(std::string_view text) {
    const auto first = text.find_first_not_of('-');
    // Text made of hyphens alone, or empty text, has no first character to keep, and substr would
    // throw on npos.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of('-') - first + 1);
}

// These three keys are the ones read_message looks for; a change to one side needs the same change
// on the other.
Json to_json(const TranscriptMessage& message) {
    Json object = Json::object();
    object["role"] = core::role_word(message.role);
    object["content"] = message.content;
    object["created_at"] = core::json::opt(message.created_at);
    return object;
}

// Keys the reader does not know are skipped, even given twice; a known key
// given twice in one object makes the transcript unreadable (the object
// reader refuses a repeat of each key it reads).
TranscriptMessage read_message(const Json& value, const core::json::Document& doc,
                               const std::string& pointer) {
    const core::json::ObjectReader reader(value, &doc, pointer);
    TranscriptMessage message;
    // A new role has to be added to this list as well, or transcripts that contain it cannot be
    // read back.
    message.role = core::chat::parse_role(reader.word("role", {"system", "user", "assistant"}));
    message.content = reader.string("content");
    message.created_at = reader.opt_i64("created_at");
    return message;
}

[[noreturn]] void refuse_message_count(std::size_t count) {
    throw core::CoreError::invalid_input(
        fmt::format("a transcript may contain at most {} messages, and this one has {}",
                    kMaxTranscriptMessages, count));
}

Transcript read_transcript(const core::json::Document& doc) {
    const core::json::ObjectReader reader(doc);
    Transcript transcript;
    transcript.version = reader.u32("version");
    transcript.exported_by = reader.string("exported_by");
    transcript.exported_at = reader.i64("exported_at");
    transcript.title = reader.string("title");
    transcript.model_id = reader.opt_string("model_id");
    const Json* messages = reader.find("messages");
    // An absent key gives a null pointer. The call to missing must not return, because the pointer
    // is dereferenced right after it.
    if (messages == nullptr) {
        reader.missing("messages");
    }
    if (!messages->is_array()) {
        reader.fail("messages", core::json::invalid_type(*messages, "a sequence"));
    }
    // Reading stops at the limit: messages past it would only be refused.
    if (messages->size() > kMaxTranscriptMessages) {
        refuse_message_count(messages->size());
    }
    // The size is known to be within the limit here, so a huge list cannot cause a huge
    // reservation.
    transcript.messages.reserve(messages->size());
    for (std::size_t i = 0; i < messages->size(); ++i) {
        // The index becomes part of the pointer handed to the message's reader, so that an error
        // can be tied to one entry of the list.
        transcript.messages.push_back(read_message(
            (*messages)[i], doc, fmt::format("{}/{}", reader.pointer_of("messages"), i)));
    }
    return transcript;
}

[[noreturn]] void refuse_not_a_file(const std::filesystem::path& resolved) {
    throw core::CoreError::invalid_input(fmt::format("{} is not a file", resolved.string()));
}

[[noreturn]] void refuse_too_large(std::uint64_t size) {
    const auto shown = core::size_beside_limit(size, kMaxTranscriptBytes);
    throw core::CoreError::invalid_input(
        fmt::format("that file is {}, and Sorvanel reads up to {} here", shown.size, shown.limit));
}

// The checked parts of a transcript, ready to be stored.
struct CheckedImport {
    std::string title;
    std::vector<core::Message> messages;  // conversation id filled in later
};

// Makes every check of the contents before import_transcript takes the writer lock, so a
// transcript refused here leaves the database as it was. The result holds finished messages and
// the final title, not the raw input.
CheckedImport check_transcript(const Transcript& transcript) {
    if (transcript.version != kTranscriptVersion) {
        throw core::CoreError::unsupported(
            fmt::format("this transcript is version {}, and this build of Sorvanel reads up to "
                        "version {}",
                        transcript.version, kTranscriptVersion));
    }
    // The returned title is the one to store; the code below uses it and not transcript.title.
    const std::string title = core::chat::validate_title(transcript.title);
    if (transcript.messages.empty()) {
        throw core::CoreError::invalid_input("this transcript contains no messages");
    }
    // import_transcript can be called with a Transcript that never went through parse_transcript,
    // so the count is checked here as well.
    if (transcript.messages.size() > kMaxTranscriptMessages) {
        refuse_message_count(transcript.messages.size());
    }

    CheckedImport checked;
    // One reading serves all the messages. It only fills the Message objects: import_transcript
    // binds a time of its own to the rows, and the times recorded in the transcript are not
    // carried over.
    const std::int64_t now = unix_now();
    checked.messages.reserve(transcript.messages.size());
    for (std::size_t i = 0; i < transcript.messages.size(); ++i) {
        const auto& message = transcript.messages[i];
        // A refusal is thrown again with the message's place, counted from 1 as a person would: a
        // failure at index 2 is reported as "message 3". The new error is an invalid input error
        // whatever kind the first one was.
        try {
            checked.messages.push_back(
                core::chat::new_message("", message.role, message.content, now));
        } catch (const core::CoreError& error) {
            throw core::CoreError::invalid_input(
                fmt::format("message {}: {}", i + 1, error.display()));
        }
    }

    // If the suffix would take the title past the limit, the suffix is left off. The title itself
    // is not shortened to make room.
    std::string with_suffix = title + std::string(kImportedSuffix);
    if (core::text::char_count(with_suffix) <= core::chat::kMaxTitleChars)
        checked.title = std::move(with_suffix);
    else
        checked.title = title;
    return checked;
}

}  // namespace

std::string_view format_word(ExportFormat format) {
    return format == ExportFormat::Markdown ? "markdown" : "json";
}

// The contents go in as one string, so a JSON transcript sits here as quoted text and not as a
// nested object.
core::json::Json to_json(const ExportedConversation& exported) {
    Json object = Json::object();
    object["suggested_name"] = exported.suggested_name;
    object["contents"] = exported.contents;
    return object;
}

// Each message becomes a section: a user message "hi" adds a blank line, "## You", another blank
// line and "hi". The blank line before a heading comes from two newlines, the one that closed the
// previous part and the one that opens this section.
std::string render_markdown(const core::Conversation& conversation,
                            const std::vector<core::Message>& messages) {
    std::string out = "# " + conversation.title + "\n\n";
    if (conversation.model_id) {
        out += "*Model: " + *conversation.model_id + "*\n\n";
    }
    // The lines above end with an empty line, and the rule depends on it: directly under text,
    // Markdown would read "---" as marking that text as a heading.
    out += "---\n";
    for (const auto& message : messages) {
        out += "\n## ";
        out += role_label(message.role);
        out += "\n\n";
        out += core::text::trim(message.content);
        out += "\n";
    }
    return out;
}

// Copies what a transcript carries. Ids and error codes are left behind, so an import has to give
// out new ids.
Transcript make_transcript(const core::Conversation& conversation,
                           const std::vector<core::Message>& messages, std::string exported_by,
                           std::int64_t exported_at) {
    Transcript transcript;
    transcript.version = kTranscriptVersion;
    transcript.exported_by = std::move(exported_by);
    transcript.exported_at = exported_at;
    transcript.title = conversation.title;
    transcript.model_id = conversation.model_id;
    transcript.messages.reserve(messages.size());
    for (const auto& message : messages) {
        // The values are matched by position, so their order has to follow the order of the fields
        // in TranscriptMessage.
        transcript.messages.push_back({message.role, message.content, message.created_at});
    }
    return transcript;
}

std::string render_transcript(const Transcript& transcript) {
    Json object = Json::object();
    object["version"] = transcript.version;
    object["exported_by"] = transcript.exported_by;
    object["exported_at"] = transcript.exported_at;
    object["title"] = transcript.title;
    object["model_id"] = core::json::opt(transcript.model_id);
    // Set before the loop so that a conversation without messages still has an empty list under
    // this key. Such a transcript can be written, but check_transcript refuses to import it.
    object["messages"] = Json::array();
    for (const auto& message : transcript.messages) {
        object["messages"].push_back(to_json(message));
    }
    try {
        return core::json::dump_pretty(object);
    } catch (const std::exception& error) {
        throw core::invalid_input_from(error);
    }
}

// Replaces unwanted characters one for one, trims the ends, cuts to the limit and adds the
// extension. The title " Q3: plan/notes? " becomes " Q3- plan-notes- ", then "Q3- plan-notes", and
// is returned as "Q3- plan-notes.md" for Markdown.
std::string suggested_file_name(std::string_view title, ExportFormat format) {
    std::u32string kept = core::text::to_u32(title);
    for (char32_t& c : kept) {
        if (!keeps_in_file_name(c)) {
            c = U'-';
        }
    }
    const std::string replaced = core::text::from_u32(kept);
    // Spaces are trimmed twice because removing hyphens can expose new ones: "- a -" becomes " a "
    // and only then "a". The result is a view into replaced, which must stay alive until the name
    // is copied out below.
    const std::string_view trimmed = core::text::trim(trim_hyphens(core::text::trim(replaced)));
    std::string name(core::text::take_chars(trimmed, kSuggestedNameChars));
    if (name.empty()) {
        name = kFallbackName;
    }
    return name + (format == ExportFormat::Markdown ? ".md" : ".json");
}

ExportedConversation export_conversation(Storage& storage, std::string_view id, ExportFormat format,
                                         std::string_view exported_by) {
    // This lookup has to come first. It throws for an unknown id, whereas list_messages returns an
    // empty list, which would pass for an empty conversation.
    const core::Conversation conversation = get_conversation(storage, id);
    const std::vector<core::Message> messages = list_messages(storage, conversation.id);

    ExportedConversation exported;
    // The exporter's name and the time of export appear in the JSON form only.
    exported.contents = format == ExportFormat::Markdown
                            ? render_markdown(conversation, messages)
                            : render_transcript(make_transcript(
                                  conversation, messages, std::string(exported_by), unix_now()));
    exported.suggested_name = suggested_file_name(conversation.title, format);
    return exported;
}

// The parse and the reading of the fields share one try block, so a JsonError from either comes
// out as an invalid input error.
Transcript parse_transcript(std::string_view text) {
    try {
        // The parse itself stops at the first message past the limit:
        // reading the rest of a huge file would only end in the refusal.
        core::json::ParseOptions options{true, core::json::RepeatedKeys::KeepLast};
        options.max_list_items = kMaxTranscriptMessages;
        const core::json::Document doc = core::json::parse_strict(text, options);
        return read_transcript(doc);
    } catch (const core::json::JsonError& error) {
        // The parse stopped early, so the real count is unknown and the text can only say "more".
        // The case is recognised by how the error text begins, so that text must go on starting
        // with kTooManyItems.
        if (std::string_view(error.what()).starts_with(core::json::kTooManyItems))
            throw core::CoreError::invalid_input(
                fmt::format("a transcript may contain at most {} messages, and this one has more",
                            kMaxTranscriptMessages));
        throw core::CoreError::invalid_input(
            fmt::format("this is not a Sorvanel transcript: {}", error.what()));
    }
}

// Goes from the cheapest check to the dearest: the form of the path, its resolution, the open, the
// limited read, and last the encoding of the bytes.
std::string read_transcript_file(std::string_view path) {
    // A relative path would depend on the process's current folder.
    if (!core::path::is_absolute(path)) {
        throw core::CoreError::invalid_input("a file is opened by its full path");
    }
    // A path cut short at an embedded NUL would name another file.
    std::error_code ec = path.find('\0') == std::string_view::npos
                             ? std::error_code()
                             : std::make_error_code(std::errc::invalid_argument);
    std::filesystem::path resolved;
    if (!ec) {
        // Follows symbolic links and requires that the path exists, so a missing file is reported
        // just below and not by the open. Later messages can then name the real target.
        resolved = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    }
    if (ec) {
        throw core::CoreError::invalid_input(
            fmt::format("{} cannot be opened: {}", path, core::io_error_text(ec.value())));
    }

    // Non-blocking, so that a pipe at the path cannot hold the open up; the
    // read then refuses it.
    const platform::Fd file = platform::open_fd(resolved, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!file.valid()) {
        throw core::CoreError::io(
            fmt::format("cannot open that file: {}", core::io_error_text(errno)));
    }
    std::string bytes;
    try {
        bytes = platform::read_file(file, resolved, kMaxTranscriptBytes);
    } catch (const platform::FileError& error) {
        // The first two cases end in functions that do not return, so they cannot run on into the
        // next case. Only Os leaves the switch and reaches the throw after it.
        switch (error.problem()) {
            case platform::FileError::Problem::NotRegular:
                refuse_not_a_file(resolved);
            case platform::FileError::Problem::TooLarge:
                refuse_too_large(error.size());
            case platform::FileError::Problem::Os:
                break;
        }
        throw core::CoreError::invalid_input(
            fmt::format("that file is not text: {}", core::io_error_text(error.os_error())));
    }
    // Checked before any parsing, so that a binary file is reported as not being text and not as a
    // JSON error.
    if (!core::text::is_valid_utf8(bytes)) {
        throw core::CoreError::invalid_input(
            "that file is not text: stream did not contain valid UTF-8");
    }
    return bytes;
}

// Stores the transcript under a new id, so importing the same one twice gives two separate
// conversations. The conversation and its messages are written in one transaction: either all the
// rows appear or none do.
core::Conversation import_transcript(Storage& storage, const Transcript& transcript) {
    CheckedImport checked = check_transcript(transcript);
    const std::string id = core::ids::uuid_v4();
    const std::int64_t now = unix_now();

    {
        // Thousands of rows: on the writer connection, so commands that read
        // (the conversation list among them) go on meanwhile.
        auto db = lock_writer(storage);
        // Declared after the lock, so it is destroyed first: a rollback after an exception
        // finishes before another writer can get the connection.
        Transaction transaction(db.connection());
        {
            // The conversation row goes in first because the messages refer to it through a
            // foreign key.
            Statement insert(db.connection(),
                             "INSERT INTO conversations (id, title, model_id, created_at, "
                             "updated_at) VALUES (?1, ?2, ?3, ?4, ?5)");
            insert.bind_text(1, id)
                .bind_text(2, checked.title)
                .bind_opt_text(3, transcript.model_id)
                .bind_int(4, now)
                .bind_int(5, now);
            insert.execute();
        }
        // Raised before each use, so three messages get 1, 2 and 3, and a later append goes on
        // with 4. All the rows share one time, so this number alone keeps their order.
        std::int64_t seq = 0;
        for (const auto& message : checked.messages) {
            Statement insert(db.connection(),
                             "INSERT INTO messages (id, conversation_id, seq, role, content, "
                             "error_code, created_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6)");
            insert.bind_text(1, message.id)
                .bind_text(2, id)
                .bind_int(3, ++seq)
                .bind_text(4, core::role_word(message.role))
                .bind_text(5, message.content)
                .bind_int(6, now);
            insert.execute();
        }
        // Leaving the block before this point, through an exception in any insert, rolls back the
        // conversation row too.
        transaction.commit();
    }
    // The block above has released the writer lock, so this read does not hold up other writers.
    // The caller gets the row as stored.
    return get_conversation(storage, id);
}

// The calls run from the inside out: storage is first used when the file has been read and parsed.
core::Conversation import_transcript_file(Storage& storage, std::string_view path) {
    return import_transcript(storage, parse_transcript(read_transcript_file(path)));
}

}  // namespace sorvanel::storage
