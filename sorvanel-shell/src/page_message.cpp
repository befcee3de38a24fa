/*
 * Turns the text of one page message into a typed request, or into a refusal worded for the page,
 * and builds the JSON envelopes for the answers. read_page_message parses the text and hands the
 * value to read_request, which settles the operation and its permission before a reader for that
 * operation looks at further fields. The readers share small field helpers that throw Refused,
 * which read_page_message catches. Nothing is kept between calls, but the parsed message is used
 * up, as arguments and options are moved out of it.
 */
#include "page_message.hpp"

#include <exception>
#include <utility>

// The page is outside input: every message is size-checked before it is
// parsed, parsed with the strict reader (a key given twice or nesting beyond
// its limit is refused, not resolved), and read field by field into plain
// requests, so the code that opens windows and dialogs sees no JSON shapes.

namespace sorvanel::shell {

namespace json = core::json;
using json::Json;

namespace {

// Thrown while reading a message; becomes its refusal.
struct Refused {
    std::string text;
};

std::string quoted_key(std::string_view key) {
    std::string out = "`";
    out.append(key);
    out.push_back('`');
    return out;
}

// Missing and null both give the fallback, while a value of another type refuses the whole message
// instead of being converted. An empty text counts as given and does not bring the fallback back.
std::string text_field(const Json& object, std::string_view key, std::string_view fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::string(fallback);
    if (!it->is_string()) throw Refused{quoted_key(key) + " must be a text"};
    return it->get<std::string>();
}

// Keeps "not given" apart from "given but empty": missing or null yields nullopt, "" yields an
// empty string.
std::optional<std::string> optional_text_field(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return text_field(object, key, "");
}

// Moves the object out of the message instead of copying it, so a key can be taken only once.
Json take_object_field(Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return Json::object();
    if (!it->is_object()) throw Refused{quoted_key(key) + " must be an object"};
    return std::move(*it);
}

// Names match exactly, letter case included. "listen" has no entry, so it is refused like an
// unknown name.
std::optional<ShellOp> op_of(std::string_view op) {
    if (op == "invoke") return ShellOp::Invoke;
    if (op == "dialog.open") return ShellOp::DialogOpen;
    if (op == "dialog.save") return ShellOp::DialogSave;
    if (op == "dialog.ask") return ShellOp::DialogAsk;
    if (op == "opener.openUrl") return ShellOp::OpenUrl;
    return std::nullopt;
}

InvokeRequest read_invoke(Json& message) {
    InvokeRequest call;
    call.command = text_field(message, "command", "");
    // A byte payload wins: when it is present, `args` is not looked at and stays an empty object.
    if (auto it = message.find("bytes"); it != message.end() && !it->is_null()) {
        if (!it->is_array()) throw Refused{"`bytes` must be a list of bytes"};
        std::vector<std::uint8_t> bytes;
        bytes.reserve(it->size());
        for (const Json& b : *it) {
            // Tested before the cast, which would otherwise wrap 256 to 0. Negative numbers and
            // fractions fail the first test.
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
                throw Refused{"`bytes` must be a list of bytes"};
            bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
        }
        call.bytes = std::move(bytes);
        call.args = Json::object();
        return call;
    }
    auto args = message.find("args");
    call.args = args == message.end() || args->is_null() ? Json::object() : std::move(*args);
    return call;
}

AskRequest read_ask(const Json& options) {
    AskRequest ask;
    const std::string kind = text_field(options, "kind", "info");
    // An unknown kind falls back to Info, but a kind that is not a text has already been refused
    // above.
    ask.kind = kind == "warning" ? AskKind::Warning
               : kind == "error" ? AskKind::Error
                                 : AskKind::Info;
    ask.message = text_field(options, "message", "");
    ask.title = optional_text_field(options, "title");
    ask.cancel_label = text_field(options, "cancelLabel", "Cancel");
    ask.ok_label = text_field(options, "okLabel", "OK");
    return ask;
}

FileRequest read_file_dialog(ShellOp op, const Json& options) {
    FileRequest file;
    const auto directory = options.find("directory");
    // Read leniently: a `directory` that is not a boolean counts as false and refuses nothing.
    const bool folder =
        directory != options.end() && directory->is_boolean() && directory->get<bool>();
    // Save is decided first, so `directory` has no effect on a save dialog.
    file.mode = op == ShellOp::DialogSave ? FileDialogMode::Save
                : folder                  ? FileDialogMode::OpenFolder
                                          : FileDialogMode::Open;
    file.title = text_field(options, "title", "");
    file.default_name = text_field(options, "defaultPath", "");
    auto list = options.find("filters");
    if (list == options.end() || list->is_null()) return file;
    if (!list->is_array()) throw Refused{"`filters` must be a list"};
    for (const Json& f : *list) {
        if (!f.is_object()) throw Refused{"`filters` must be a list of objects"};
        FileFilter filter{text_field(f, "name", ""), {}};
        auto extensions = f.find("extensions");
        if (extensions != f.end() && !extensions->is_null()) {
            if (!extensions->is_array()) throw Refused{"`extensions` must be a list"};
            // Entries that are not texts are skipped, so a filter can end up with a name and no
            // patterns.
            for (const Json& ext : *extensions)
                if (ext.is_string())
                    filter.patterns.push_back(extension_pattern(ext.get<std::string>()));
        }
        file.filters.push_back(std::move(filter));
    }
    return file;
}

PageRequest read_request(Json& message, std::string_view page_address,
                         std::string_view window_label, const Capability& capability) {
    if (!message.is_object()) throw Refused{std::string(kNotOurMessage)};
    const std::string op = text_field(message, "op", "");
    const std::optional<ShellOp> known = op_of(op);
    // Every page but our own counts as foreign, whatever its address says.
    const std::string_view origin = is_own_address(page_address) ? kOrigin : std::string_view();
    // The test of `known` must come first, since it is dereferenced right after. Unknown and
    // ungranted operations get the same wording; a message without `op` reads " not allowed".
    if (!known || !capability.allows(*known, window_label, origin))
        throw Refused{op + " not allowed"};
    switch (*known) {
        case ShellOp::Invoke:
            return read_invoke(message);
        case ShellOp::DialogOpen:
        case ShellOp::DialogSave:
        case ShellOp::DialogAsk: {
            // The options move into the request first and the form is then read from there, so the
            // request keeps both the raw options and the checked form.
            DialogRequest dialog{*known, take_object_field(message, "options"), AskRequest{}};
            if (*known == ShellOp::DialogAsk)
                dialog.form = read_ask(dialog.options);
            else
                dialog.form = read_file_dialog(*known, dialog.options);
            return dialog;
        }
        case ShellOp::OpenUrl: {
            std::string url = text_field(message, "url", "");
            if (!Capability::url_allowed(url))
                throw Refused{"only http and https addresses can be opened"};
            return OpenUrlRequest{std::move(url)};
        }
        case ShellOp::Listen:
            break;  // listening happens in the page; no message asks for it
    }
    // Reached only through the Listen case; the others return or throw.
    throw Refused{op + " not allowed"};
}

}  // namespace

PageRequest read_page_message(std::string_view text, std::string_view page_address,
                              std::string_view window_label, const Capability& capability) {
    // Counts bytes, not characters; a message of exactly the limit still passes.
    if (text.size() > kMaxPageMessageBytes) return PageRefusal{"the message is larger than 48 MiB"};
    Json message;
    try {
        message = json::parse_strict_value(text);
    } catch (const std::exception&) {
        // The parser's own words are dropped, so the page sees the same refusal as for a value
        // that is not an object.
        return PageRefusal{std::string(kNotOurMessage)};
    }
    try {
        return read_request(message, page_address, window_label, capability);
    } catch (Refused& refused) {
        // Refused is no std::exception, so it has to be caught here: handle_message catches only
        // those and is noexcept, so an escaping Refused would end the program.
        return PageRefusal{std::move(refused.text)};
    }
}

// Must agree with the names in op_of, which reads the same operations in the other direction.
std::string_view op_name(ShellOp op) {
    switch (op) {
        case ShellOp::Invoke:
            return "invoke";
        case ShellOp::Listen:
            return "listen";
        case ShellOp::DialogOpen:
            return "dialog.open";
        case ShellOp::DialogSave:
            return "dialog.save";
        case ShellOp::DialogAsk:
            return "dialog.ask";
        case ShellOp::OpenUrl:
            return "opener.openUrl";
    }
    return "";
}

// Only ASCII letters get a bracket pair; other bytes are copied and match as they stand. "tar.Z"
// becomes "*.[tT][aA][rR].[zZ]".
std::string extension_pattern(std::string_view extension) {
    std::string out = "*.";
    for (char c : extension) {
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        if (upper || lower) {
            const char other = static_cast<char>(upper ? c - 'A' + 'a' : c - 'a' + 'A');
            out.push_back('[');
            // The lower-case letter goes first whatever was given, so "GZ" and "gz" yield the same
            // pattern.
            out.push_back(lower ? c : other);
            out.push_back(lower ? other : c);
            out.push_back(']');
        } else {
            if (c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
            out.push_back(c);
        }
    }
    return out;
}

// The value is inserted unchecked, so it must be one complete JSON value; callers with nothing to
// return pass "null".
std::string envelope_ok(std::string_view value_json) {
    std::string out = "{\"ok\":true,\"value\":";
    out.append(value_json);
    out.push_back('}');
    return out;
}

// Only the first character decides, so an object with leading white space would travel as `text`.
// "\"no\"" gives {"ok":false,"text":"no"}.
std::string envelope_rejection(std::string_view rejection_json) {
    std::string out = !rejection_json.empty() && rejection_json.front() == '{'
                          ? "{\"ok\":false,\"error\":"
                          : "{\"ok\":false,\"text\":";
    out.append(rejection_json);
    out.push_back('}');
    return out;
}

// The result starts with a quote even when the text itself starts with "{", so envelope_rejection
// sends it as `text`.
std::string text_json(std::string_view text) { return json::dump_compact(Json(std::string(text))); }

}  // namespace sorvanel::shell
