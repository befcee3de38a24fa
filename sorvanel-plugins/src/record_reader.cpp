/*
 * Reads one JSON record by field number, whichever of the two forms it was written in. The
 * constructor checks the overall shape and the required fields, get finds a field in either form,
 * and the typed readers build on get and add the JSON position to their errors. read_word does the
 * same for enum words. A reader keeps references to the document, the value and the field list, so
 * all three must outlive it.
 */
#include "record_reader.hpp"

#include <fmt/format.h>

namespace sorvanel::plugins::detail {

using core::json::JsonError;

RecordReader::RecordReader(const Document& doc, const Json& value, std::string pointer,
                           std::string_view record_name,
                           const std::vector<std::string_view>& fields, std::size_t required)
    : m_doc(doc), m_value(value), m_pointer(std::move(pointer)), m_fields(fields) {
    // Array length stands in for field names here. With 14 manifest fields and 5 required, 5 to 14
    // elements pass, 4 is an invalid length and 15 is reported at the surplus element, "/14".
    if (value.is_array()) {
        if (value.size() > fields.size())
            throw JsonError("trailing characters" +
                            doc.where(m_pointer + "/" + std::to_string(fields.size())));
        if (value.size() < required)
            throw JsonError(fmt::format("invalid length {}, expected struct {} with {} elements",
                                        value.size(), record_name, fields.size()) +
                            doc.where(m_pointer));
        return;
    }
    if (!value.is_object())
        throw JsonError(core::json::invalid_type(value, fmt::format("struct {}", record_name)) +
                        doc.where(m_pointer));
    // The object form must name every required field; report the first
    // missing one in declared order.
    for (std::size_t i = 0; i < required; ++i)
        if (!value.contains(std::string(fields[i])))
            throw JsonError(fmt::format("missing field `{}`", fields[i]) + doc.where(m_pointer));
}

// A null pointer means the field is absent, while a JSON null comes back as a real value. Callers
// that treat the two alike must test for both.
const Json* RecordReader::get(std::size_t i) const {
    if (m_value.is_array()) return i < m_value.size() ? &m_value[i] : nullptr;
    const auto it = m_value.find(std::string(m_fields[i]));
    return it == m_value.end() ? nullptr : &*it;
}

// Follows the form that was written, so the position can be found in the source text: "/3" for an
// array, the field's name for an object.
std::string RecordReader::pointer_of(std::size_t i) const {
    if (m_value.is_array()) return m_pointer + "/" + std::to_string(i);
    return m_pointer + "/" + std::string(m_fields[i]);
}

void RecordReader::fail(std::size_t i, const std::string& message) const {
    throw JsonError(message + m_doc.where(pointer_of(i)));
}

std::string RecordReader::string(std::size_t i) const {
    const Json* v = get(i);
    if (!v)
        throw JsonError(fmt::format("missing field `{}`", m_fields[i]) + m_doc.where(m_pointer));
    if (!v->is_string()) fail(i, core::json::invalid_type(*v, "a string"));
    return v->get<std::string>();
}

// Absent and null both give no value; an empty string is kept as a value.
std::optional<std::string> RecordReader::opt_string(std::size_t i) const {
    const Json* v = get(i);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(i, core::json::invalid_type(*v, "a string"));
    return v->get<std::string>();
}

// Unlike the optional readers, this one refuses null: the fallback is for an absent field only.
bool RecordReader::boolean_or(std::size_t i, bool fallback) const {
    const Json* v = get(i);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(i, core::json::invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

std::optional<std::uint64_t> RecordReader::opt_unsigned(std::size_t i, std::uint64_t max,
                                                        std::string_view expected) const {
    const Json* v = get(i);
    if (!v || v->is_null()) return std::nullopt;
    // The conversion error is caught so that fail can throw it again with the field's position
    // attached.
    try {
        return core::json::to_unsigned(*v, max, expected);
    } catch (const JsonError& e) {
        fail(i, e.what());
    }
}

std::int64_t RecordReader::i64_or(std::size_t i, std::int64_t fallback) const {
    const Json* v = get(i);
    if (!v) return fallback;
    try {
        return core::json::to_signed(*v, INT64_MIN, INT64_MAX, "i64");
    } catch (const JsonError& e) {
        fail(i, e.what());
    }
}

// An absent list reads as empty, but null is a wrong type. A bad item is reported at its own
// index, not at the list.
std::vector<std::string> RecordReader::strings(std::size_t i) const {
    std::vector<std::string> out;
    const Json* v = get(i);
    if (!v) return out;
    if (!v->is_array()) fail(i, core::json::invalid_type(*v, "a sequence"));
    for (std::size_t k = 0; k < v->size(); ++k) {
        const Json& item = (*v)[k];
        if (!item.is_string())
            throw JsonError(core::json::invalid_type(item, "a string") +
                            m_doc.where(pointer_of(i) + "/" + std::to_string(k)));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string read_word(const Document& doc, const Json& value, const std::string& pointer,
                      std::string_view enum_name, const std::vector<std::string_view>& words) {
    const Json* word = &value;
    // A null word marks the object form, so {"wasm": null} reads the same as "wasm". An object
    // with two keys or a non-null value keeps the pointer and fails the type check below.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) word = nullptr;
    std::string found =
        word ? (value.is_string() ? value.get<std::string>() : "") : value.begin().key();
    // The type is checked before the lookup, so a number is reported as a wrong type rather than
    // as an unknown word.
    if (word && !value.is_string())
        throw JsonError(core::json::invalid_type(value, fmt::format("enum {}", enum_name)) +
                        doc.where(pointer));
    for (auto w : words)
        if (w == found) return found;
    throw JsonError(core::json::unknown_variant(found, words) + doc.where(pointer));
}

}  // namespace sorvanel::plugins::detail
