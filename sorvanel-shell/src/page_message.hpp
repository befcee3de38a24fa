#pragma once

// The page's messages to the host, read without GTK or WebKit: the text of a
// message and the address of the page that sent it become one request, or a
// refusal worded for the page. Answers travel back as envelopes that the
// bridge script unwraps: {ok:true,value}, {ok:false,error} for an error
// record, {ok:false,text} for a plain text.

#include "sorvanel/core/json.hpp"
#include "sorvanel/shell/context.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sorvanel::shell {

// A page message larger than this is refused before it is parsed.
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t{48} << 20;

// The refusal of anything that is not one of the bridge script's messages.
inline constexpr std::string_view kNotOurMessage = "the shell accepts only its own messages";

struct InvokeRequest {
    std::string command;
    core::json::Json args;                           // an object; empty when the page sent bytes
    std::optional<std::vector<std::uint8_t>> bytes;  // a raw byte payload instead
};

enum class AskKind { Info, Warning, Error };

struct AskRequest {
    AskKind kind = AskKind::Info;
    std::string message;
    std::optional<std::string> title;  // the product's name when the page gives none
    std::string cancel_label;
    std::string ok_label;
};

enum class FileDialogMode { Open, OpenFolder, Save };

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // ready for the chooser, see `extension_pattern`
};

struct FileRequest {
    FileDialogMode mode = FileDialogMode::Open;
    std::string title;
    std::string default_name;  // the proposed name of a save dialog
    std::vector<FileFilter> filters;
};

struct DialogRequest {
    ShellOp op;
    core::json::Json options;  // as the page sent them, for test hooks
    std::variant<AskRequest, FileRequest> form;
};

struct OpenUrlRequest {
    std::string url;  // an http or https address
};

// A message the shell does not carry out; `text` is the page's rejection.
struct PageRefusal {
    std::string text;
};

using PageRequest = std::variant<PageRefusal, InvokeRequest, DialogRequest, OpenUrlRequest>;

// Reads one message. `page_address` is the address of the page that sent it
// (empty when unknown); `window_label` the window it was sent from. Only the
// operations `capability` grants to that window and page are read further.
PageRequest read_page_message(std::string_view text, std::string_view page_address,
                              std::string_view window_label, const Capability& capability);

// The name the page uses for an operation ("dialog.open").
std::string_view op_name(ShellOp op);

// A file-chooser pattern matching `extension` in any letter case, since the
// chooser compares case-sensitively: "gguf" → "*.[gG][gG][uU][fF]". A "*"
// stays a wildcard; the chooser's other special characters are escaped.
std::string extension_pattern(std::string_view extension);

// The envelopes. `value_json` and `rejection_json` are compact JSON; a
// rejection that is an object travels as `error`, anything else as `text`.
std::string envelope_ok(std::string_view value_json);
std::string envelope_rejection(std::string_view rejection_json);
// A plain text as a JSON string, the shape of a refusal.
std::string text_json(std::string_view text);

}  // namespace sorvanel::shell
