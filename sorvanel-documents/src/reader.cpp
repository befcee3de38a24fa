#include "sorvanel/documents/reader.hpp"

// A document is opened once, without blocking and without becoming our
// terminal, and everything after that goes through the one descriptor: its
// kind and size come from fstat of it, text and DOCX files are read from it
// to at most their limit plus one byte, and a PDF worker gets it as its
// standard input. A name swapped for a FIFO, a device or another file
// between the checks and the read therefore changes nothing.

#include "sorvanel/core/text.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/platform/file.hpp"

#include <array>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::documents::reader {
namespace {

namespace fs = std::filesystem;
namespace text = core::text;

struct FormatWords {
    std::string_view word;
    DocumentFormat format;
};
constexpr std::array<FormatWords, 9> kExtensions = {{
    {"txt", DocumentFormat::PlainText},
    {"text", DocumentFormat::PlainText},
    {"log", DocumentFormat::PlainText},
    {"csv", DocumentFormat::PlainText},
    {"md", DocumentFormat::Markdown},
    {"mdown", DocumentFormat::Markdown},
    {"markdown", DocumentFormat::Markdown},
    {"docx", DocumentFormat::Docx},
    {"pdf", DocumentFormat::Pdf},
}};

// The last component of a path, ignoring trailing separators; nothing for
// a path that ends in "..", is a root or is empty.
std::optional<std::string> last_component(const fs::path& path) {
    std::string_view p = path.native();
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    const auto slash = p.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    return std::string(name);
}

[[noreturn]] void cannot_read(std::string_view name, std::string_view why) {
    throw core::CoreError::io("cannot read " + std::string(name) + ": " + std::string(why));
}

// The bytes of an opened text or DOCX file, never more than the size limit.
std::string read_bounded(const platform::Fd& file, std::string_view name) {
    std::string bytes;
    try {
        bytes = platform::read_file(file, fs::path(std::string(name)), kMaxFileBytes);
    } catch (const platform::FileError& e) {
        if (e.problem() == platform::FileError::Problem::TooLarge) check_file_size(e.size(), name);
        if (e.problem() == platform::FileError::Problem::NotRegular)
            cannot_read(name, "it is not a regular file");
        cannot_read(name, core::io_error_text(e.os_error()));
    }
    // A file emptied since it was measured is an empty file.
    check_file_size(bytes.size(), name);
    return bytes;
}

std::uint64_t count_words(std::string_view utf8) { return text::split_words(utf8).size(); }

// The whole text of a PDF read through the worker, its pieces joined as they come.
std::string pdf_text(const pdf::PdfResult& result, std::string_view name) {
    if (const auto* failure = std::get_if<pdf::Failure>(&result))
        throw pdf::failure_message(*failure, name);
    std::string joined;
    for (const auto& piece : std::get<std::vector<std::string>>(result)) joined += piece;
    return joined;
}

}  // namespace

std::string_view format_name(DocumentFormat format) {
    switch (format) {
        case DocumentFormat::PlainText:
            return "plain_text";
        case DocumentFormat::Markdown:
            return "markdown";
        case DocumentFormat::Docx:
            return "docx";
        case DocumentFormat::Pdf:
            return "pdf";
    }
    return "plain_text";
}

std::string display_name(const fs::path& path) {
    const auto name = last_component(path);
    if (!name || !text::is_valid_utf8(*name)) return "this file";
    return *name;
}

DocumentFormat format_from_extension(const fs::path& path) {
    const auto name = last_component(path);
    std::optional<std::string> extension;
    if (name && *name != ".") {
        const auto dot = name->rfind('.');
        if (dot != std::string::npos && dot != 0) extension = name->substr(dot + 1);
    }
    if (!extension || extension->empty() || !text::is_valid_utf8(*extension))
        throw core::CoreError::unsupported(
            "this file has no extension, so Sorvanel cannot tell what it is");
    const std::string lower = text::ascii_lower(*extension);
    for (const auto& entry : kExtensions)
        if (entry.word == lower) return entry.format;
    throw core::CoreError::unsupported("." + lower +
                                       " is not a format Sorvanel reads. It reads .txt, .md, "
                                       ".docx and .pdf.");
}

void check_file_size(std::uint64_t size, std::string_view name) {
    if (size == 0) throw core::CoreError::invalid_input(std::string(name) + " is empty");
    if (size > kMaxFileBytes) {
        const auto shown = core::size_beside_limit(size, kMaxFileBytes);
        throw core::CoreError::invalid_input(std::string(name) + " is " + shown.size +
                                             ", and Sorvanel opens files up to " + shown.limit);
    }
}

std::string normalize_text(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    bool pending_blank = false;
    std::size_t at = 0;
    while (at < input.size()) {
        const auto lf = input.find('\n', at);
        std::string_view line =
            lf == std::string_view::npos ? input.substr(at) : input.substr(at, lf - at);
        at = lf == std::string_view::npos ? input.size() : lf + 1;
        // A carriage return before the line feed belongs to the break; it is
        // white space, so trimming the line's end removes it with the rest.
        line = text::trim_end(line);
        if (line.empty()) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += '\n';
        pending_blank = false;
        out += line;
        out += '\n';
    }
    const std::string_view trimmed = text::trim(out);
    if (trimmed.size() == out.size()) return out;
    return std::string(trimmed);
}

std::string read_pdf_text(const fs::path& path, std::string_view name) {
    return pdf_text(pdf::read_pdf(path, pdf::Mode::Text), name);
}

DocumentText read_document(const fs::path& path) {
    const std::string name = display_name(path);
    format_from_extension(path);

    // open(2) would stop at a NUL and open another file than the one named.
    if (path.native().find('\0') != std::string::npos)
        cannot_read(name, "the path holds a NUL character");
    const platform::Fd file = platform::open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file.valid()) cannot_read(name, core::io_error_text(errno));
    return read_document(file, path);
}

DocumentText read_document(const platform::Fd& file, const fs::path& path) {
    const std::string name = display_name(path);
    const DocumentFormat format = format_from_extension(path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) cannot_read(name, core::io_error_text(errno));
    if (!S_ISREG(info.st_mode)) cannot_read(name, "it is not a regular file");
    // A descriptor another reader used may stand anywhere in the file.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) cannot_read(name, core::io_error_text(errno));
    check_file_size(static_cast<std::uint64_t>(info.st_size), name);

    std::string raw;
    switch (format) {
        case DocumentFormat::PlainText:
        case DocumentFormat::Markdown:
            raw = text::from_utf8_lossy(read_bounded(file, name));
            break;
        case DocumentFormat::Docx:
            raw = docx_text_from_bytes(read_bounded(file, name), name);
            break;
        case DocumentFormat::Pdf:
            raw = pdf_text(pdf::read_pdf(file, pdf::Mode::Text), name);
            break;
    }

    std::string normalized = normalize_text(raw);
    raw = std::string();
    if (text::trim(normalized).empty())
        throw core::CoreError::invalid_input(
            "no text could be read from " + name +
            ". A scanned document needs optical character recognition, which Sorvanel does not "
            "do.");
    DocumentText result;
    const std::string_view kept = text::take_chars(normalized, kMaxCharacters);
    result.truncated = kept.size() < normalized.size();
    if (result.truncated) normalized.resize(kept.size());
    result.text = std::move(normalized);
    result.characters = text::char_count(result.text);
    result.words = count_words(result.text);
    result.format = format;
    return result;
}

}  // namespace sorvanel::documents::reader
