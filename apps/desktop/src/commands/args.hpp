#pragma once

// Reading a command's arguments. Keys are camelCase and looked up in the
// top-level argument object; keys no command reads are ignored. A refused
// argument is answered with a plain text (not the error record) before the
// body changes anything, which is why a reader throws `ArgumentRefusal`
// instead of returning: a body reads all of its arguments first, and the
// bridge turns the refusal into the answer.

#include "commands/request.hpp"

#include "sorvanel/core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvanel::desktop::commands {

// A path argument longer than this is refused, and the refusal does not
// repeat it: no Linux file system takes a longer path, and a huge text would
// cost the window's thread its time twice, reading it and echoing it.
inline constexpr std::size_t kMaxPathBytes = 4096;

// The plain-text answer of a call whose arguments (or state) were refused.
class ArgumentRefusal : public std::exception {
public:
    explicit ArgumentRefusal(std::string text) : m_text(std::move(text)) {}
    const std::string& text() const noexcept { return m_text; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// "invalid args `key` for command `command`: reason"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);
// "state not managed for field `state` on command `command`. You must call ..."
std::string state_not_managed_text(std::string_view command);

class Arguments {
public:
    // Keeps references: both must outlive the reader.
    Arguments(std::string_view command, const Payload& payload);

    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    // A text naming a file or folder, at most kMaxPathBytes bytes.
    std::string path(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_boolean(std::string_view key) const;
    std::optional<std::uint32_t> optional_u32(std::string_view key) const;
    std::optional<std::uint64_t> optional_u64(std::string_view key) const;
    // Any JSON value, passed on unchanged; null counts as absent.
    std::optional<core::json::Json> optional_json(std::string_view key) const;

    // One of `words`. A one-key object whose value is null names the same
    // word ({"ask": null} reads as "ask").
    std::string word(std::string_view key, const std::vector<std::string_view>& words) const;

    // A record taken whole: `read(const Json&)` builds it and throws
    // `core::json::JsonError` for a field that is wrong or missing; that
    // message becomes the refusal's reason.
    template <class Read>
    auto record(std::string_view key, Read read) const
        -> decltype(read(std::declval<const core::json::Json&>())) {
        const auto& value = required(key);
        try {
            return read(value);
        } catch (const core::json::JsonError& error) {
            refuse(key, error.what());
        }
    }

private:
    // The value of a required key, never null; refuses otherwise.
    const core::json::Json& required(std::string_view key) const;
    // The value of an optional key, or null when absent or null.
    const core::json::Json* optional(std::string_view key) const;
    [[noreturn]] void refuse(std::string_view key, std::string_view reason) const;

    std::string_view m_command;
    const Payload& m_payload;
};

}  // namespace sorvanel::desktop::commands
