#pragma once

// Reading of the plug-in records, which may each be written as an object of
// named fields or as an array of the field values in declared order. Every
// failure is a core::json::JsonError ending with the position of the value.

#include "sorvanel/core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugins::detail {

using core::json::Document;
using core::json::Json;

class RecordReader {
public:
    // `fields` in declared order; the first `required` may not be absent.
    RecordReader(const Document& doc, const Json& value, std::string pointer,
                 std::string_view record_name, const std::vector<std::string_view>& fields,
                 std::size_t required);

    // The value of field `i`, or null when absent; a missing required field
    // fails.
    const Json* get(std::size_t i) const;
    std::string pointer_of(std::size_t i) const;
    [[noreturn]] void fail(std::size_t i, const std::string& message) const;

    std::string string(std::size_t i) const;
    std::optional<std::string> opt_string(std::size_t i) const;
    bool boolean_or(std::size_t i, bool fallback) const;
    std::optional<std::uint64_t> opt_unsigned(std::size_t i, std::uint64_t max,
                                              std::string_view expected) const;
    std::int64_t i64_or(std::size_t i, std::int64_t fallback) const;
    std::vector<std::string> strings(std::size_t i) const;

    const Document& doc() const { return m_doc; }

private:
    const Document& m_doc;
    const Json& m_value;
    std::string m_pointer;
    const std::vector<std::string_view>& m_fields;
};

// A word from `words`, written as a string or as an object whose only key is
// the word with a null value.
std::string read_word(const Document& doc, const Json& value, const std::string& pointer,
                      std::string_view enum_name, const std::vector<std::string_view>& words);

}  // namespace sorvanel::plugins::detail
