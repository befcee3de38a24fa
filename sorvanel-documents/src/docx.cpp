#include "sorvanel/documents/reader.hpp"

// A DOCX file is a ZIP archive that anyone can write, so nothing in it is
// expanded before its central directory has been weighed: the entry count
// and the sum of the declared sizes are checked first, and the one entry we
// read is read through a fixed cap. The XML reader runs with no network, no
// DTD loading and no entity substitution: an entity the document declares
// is never expanded (it adds nothing), and an external one is never
// fetched. A reference to an entity other than the five predefined ones
// adds nothing, wherever it stands, so such references are taken out before
// the XML reader sees the text: nothing is left to expand, and a name no
// declaration defines is not the error libxml2 would make of it.

#include "sorvanel/core/saturating.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/platform/file.hpp"

#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sorvanel::documents::reader {
namespace {

[[noreturn]] void invalid(std::string message) {
    throw core::CoreError::invalid_input(std::move(message));
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
struct ReaderCloser {
    void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

std::string zip_error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

// libxml2 refuses elements nested deeper than a process-wide limit (256 by
// default); documents may nest up to our own limit, which the extractor
// enforces with its own message.
void allow_our_nesting() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (xmlParserMaxDepth < kMaxElementDepth + 16)
            xmlParserMaxDepth = static_cast<unsigned>(kMaxElementDepth + 16);
    });
}

std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string trimmed_message(const char* message) {
    return std::string(core::text::trim(message ? std::string_view(message) : std::string_view()));
}

// What is wrong with a character reference, from libxml2's report of it.
std::string describe_char_ref(const std::string& message) {
    if (message.find("invalid hexadecimal value") != std::string::npos)
        return "the hexadecimal number is missing or has an invalid digit";
    if (message.find("invalid decimal value") != std::string::npos)
        return "the decimal number is missing or has an invalid digit";
    if (message.find("out of bounds") != std::string::npos)
        return "the number is larger than U+10FFFF";
    const auto value_at = message.find("value ");
    if (value_at != std::string::npos) {
        const long value = std::strtol(message.c_str() + value_at + 6, nullptr, 10);
        if (value == 0) return "the number is zero";
        char code[32];
        std::snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(value));
        if (value >= 0xD800 && value <= 0xDFFF) return std::string(code) + " is a surrogate";
        return std::string(code) + " is not a character an XML document may hold";
    }
    return message;
}

// The first error that ends the read, in the words the user sees.
struct ErrorSlot {
    std::optional<std::string> message;
    std::size_t depth = 0;  // the extractor's depth, for an input that ends inside an element
};

void record_error(void* context, xmlErrorPtr error) noexcept {
    auto* slot = static_cast<ErrorSlot*>(context);
    if (!error || slot->message || error->level < XML_ERR_ERROR) return;
    // Prefixes are compared by their local part only, so an undeclared
    // prefix is fine.
    if (error->domain == XML_FROM_NAMESPACE) return;
    try {
        const std::string text = trimmed_message(error->message);
        if (text.find("CharRef") != std::string::npos)
            slot->message =
                "this document has an unreadable character reference: " + describe_char_ref(text);
        else if ((error->code == XML_ERR_TAG_NOT_FINISHED || error->code == XML_ERR_DOCUMENT_END) &&
                 slot->depth > 0)
            // libxml2 words the end of input inside an element either way.
            slot->message = "this document's XML ends with an unclosed tag";
        else if (text.starts_with("Excessive depth"))
            slot->message = "this document is nested too deeply to read";
        else
            slot->message = "this document's XML is malformed: " + text;
    } catch (const std::bad_alloc&) {
        slot->message = "this document's XML is malformed";
    }
}

bool name_start(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool name_char(unsigned char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Takes out of the text its references to named entities other than lt,
// gt, amp, apos and quot, in place (the text only shrinks, so no second
// copy of a large document is held). Character references and a lone
// ampersand stay for the XML reader to judge.
void drop_named_references(std::string& xml) {
    std::size_t write = 0;
    std::size_t at = 0;
    while (at < xml.size()) {
        if (xml[at] == '&') {
            std::size_t end = at + 1;
            if (end < xml.size() && name_start(static_cast<unsigned char>(xml[end]))) {
                while (end < xml.size() && name_char(static_cast<unsigned char>(xml[end]))) ++end;
                const std::string_view name = std::string_view(xml).substr(at + 1, end - at - 1);
                const bool predefined = name == "lt" || name == "gt" || name == "amp" ||
                                        name == "apos" || name == "quot";
                if (end < xml.size() && xml[end] == ';' && !predefined) {
                    at = end + 1;
                    continue;
                }
            }
        }
        xml[write++] = xml[at++];
    }
    xml.resize(write);
}

std::string extract_text(std::string xml) {
    if (std::string_view(xml).starts_with("\xEF\xBB\xBF")) xml.erase(0, 3);
    drop_named_references(xml);
    allow_our_nesting();
    // The reader takes an int length; the caller's cap keeps every input below it.
    const std::unique_ptr<xmlTextReader, ReaderCloser> reader(
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_RECOVER | XML_PARSE_NOWARNING));
    if (!reader) invalid("this document's XML is malformed: the XML reader could not start");
    ErrorSlot errors;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), record_error, &errors);

    std::string out;
    std::size_t gathered = 0;  // characters in `out`
    bool inside_text = false;
    std::size_t& depth = errors.depth;
    int status;
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        if (errors.message) break;
        // Enough text for what a document keeps: the rest is not walked.
        if (gathered >= kMaxGatheredCharacters) return out;
        const int type = xmlTextReaderNodeType(reader.get());
        if (type == XML_READER_TYPE_ELEMENT) {
            const auto* raw = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
            const std::string_view name = local_name(raw ? raw : "");
            if (xmlTextReaderIsEmptyElement(reader.get()) == 1) {
                if (name == "tab") out += '\t';
                if (name == "br") out += '\n';
                gathered += name == "tab" || name == "br" ? 1 : 0;
                continue;
            }
            if (++depth > kMaxElementDepth) invalid("this document is nested too deeply to read");
            if (name == "t") inside_text = true;
            if (name == "tab" || name == "br") {
                out += ' ';
                ++gathered;
            }
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            const auto* raw = reinterpret_cast<const char*>(xmlTextReaderConstName(reader.get()));
            const std::string_view name = local_name(raw ? raw : "");
            if (depth > 0) --depth;
            if (name == "p") {
                out += "\n\n";
                gathered += 2;
            }
            if (name == "t") inside_text = false;
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_WHITESPACE ||
                   type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
            if (!inside_text) continue;
            const auto* value =
                reinterpret_cast<const char*>(xmlTextReaderConstValue(reader.get()));
            if (!value) continue;
            const std::string_view piece(value);
            out += piece;
            gathered += static_cast<std::size_t>(std::count_if(
                piece.begin(), piece.end(), [](char c) { return (c & 0xC0) != 0x80; }));
        }
    }
    if (errors.message) invalid(*errors.message);
    if (status < 0) invalid("this document's XML is malformed: the XML reader stopped");
    if (depth != 0) invalid("this document's XML ends with an unclosed tag");
    return out;
}

}  // namespace

std::string extract_xml_text(std::string_view input) { return extract_text(std::string(input)); }

std::string docx_text_from_bytes(std::string_view bytes, std::string_view name) {
    const std::string shown(name);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) invalid(shown + " is not a readable .docx file: " + zip_error_text(&error));
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        invalid(shown + " is not a readable .docx file: " + zip_error_text(&error));
    }
    zip_error_fini(&error);

    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries < 0 || static_cast<std::uint64_t>(entries) > kMaxArchiveEntries)
        invalid(shown + " contains " + std::to_string(entries) +
                " entries, which is not a document");

    std::uint64_t declared = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &info) != 0) continue;
        if (info.valid & ZIP_STAT_SIZE) declared = core::saturating_add(declared, info.size);
    }
    if (declared > kMaxDeclaredContent)
        invalid(shown + " declares " + std::to_string(core::whole_mb(declared)) +
                " MB of content, which Sorvanel will not expand");

    const zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", ZIP_FL_ENC_RAW);
    std::unique_ptr<zip_file_t, EntryCloser> entry;
    if (index >= 0)
        entry.reset(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!entry) invalid(shown + " has no word/document.xml, so it is not a Word document");

    // The inflated bytes are counted as they arrive: what the archive
    // declares for the entry is not trusted.
    std::string xml;
    char buffer[65536];
    const std::uint64_t limit = std::min(kMaxXmlBytes, kMaxInflatedXmlBytes);
    for (;;) {
        const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
        if (n < 0) invalid(shown + " holds unreadable XML: " + zip_file_strerror(entry.get()));
        if (n == 0) break;
        if (xml.size() + static_cast<std::uint64_t>(n) > limit)
            invalid(shown +
                    ": the document is larger than Sorvanel reads (its text expands to "
                    "more than " +
                    std::to_string(limit / core::kMiB) + " MiB)");
        xml.append(buffer, static_cast<std::size_t>(n));
    }
    entry.reset();
    archive.reset();
    if (!core::text::is_valid_utf8(xml))
        invalid(shown + " holds unreadable XML: stream did not contain valid UTF-8");
    return extract_text(std::move(xml));
}

std::string read_docx_text(const std::filesystem::path& path, std::string_view name) {
    std::string bytes;
    try {
        bytes = platform::read_file(path, kMaxFileBytes);
    } catch (const platform::FileError& e) {
        if (e.problem() == platform::FileError::Problem::Os)
            throw core::CoreError::io("cannot open " + std::string(name) + ": " +
                                      core::io_error_text(e.os_error()));
        if (e.problem() == platform::FileError::Problem::TooLarge) check_file_size(e.size(), name);
        throw core::CoreError::io("cannot open " + std::string(name) +
                                  ": it is not a regular file");
    }
    return docx_text_from_bytes(bytes, name);
}

}  // namespace sorvanel::documents::reader
