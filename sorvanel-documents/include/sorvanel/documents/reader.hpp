#pragma once

// Turning one local file into plain text: plain text and Markdown, Word
// documents (DOCX) and PDF (through the PDF worker). The format comes from
// the file name's extension alone. A file is opened once, must be a regular
// file by what its open descriptor says, and is never read past its size
// limit, so a FIFO, a device or a file that keeps growing cannot stall a
// reader or grow its memory. The readers keep no state, log nothing and
// write nothing.

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/units.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvanel::platform {
class Fd;
}

namespace sorvanel::documents::reader {

enum class DocumentFormat { PlainText, Markdown, Docx, Pdf };

// "plain_text", "markdown", "docx", "pdf".
std::string_view format_name(DocumentFormat format);

struct DocumentText {
    std::string text;  // normalised, never empty, at most kMaxCharacters
    std::uint64_t characters = 0;
    std::uint64_t words = 0;
    bool truncated = false;
    DocumentFormat format = DocumentFormat::PlainText;
};

inline constexpr std::uint64_t kMaxFileBytes = 64 * core::kMiB;
inline constexpr std::size_t kMaxCharacters = 2'000'000;
inline constexpr std::uint64_t kMaxArchiveEntries = 2'000;
inline constexpr std::uint64_t kMaxDeclaredContent = 256 * core::kMiB;
inline constexpr std::uint64_t kMaxXmlBytes = 256 * core::kMiB;
// The document XML is counted as it inflates, whatever the archive
// declares, and not read past this: beyond it a document is "larger than
// Sorvanel reads". With the kept-text cap below it bounds a DOCX read's
// memory to about twice this.
inline constexpr std::uint64_t kMaxInflatedXmlBytes = 64 * core::kMiB;
// The walk of the XML ends once the text gathered holds this many
// characters: twice what a document keeps, since blank runs fold later.
inline constexpr std::size_t kMaxGatheredCharacters = 2 * 2'000'000;
inline constexpr std::size_t kMaxElementDepth = 10'000;

// The whole reading: format, size, raw text, normalisation, the empty check
// and the cut. Throws `core::CoreError`.
DocumentText read_document(const std::filesystem::path& path);
// The same for a file the caller has opened and checked: nothing is looked
// up by name, `path` only gives the format and the name shown. The file is
// read from its start whatever its offset.
DocumentText read_document(const platform::Fd& file, const std::filesystem::path& path);

// The file's last path component when it is valid UTF-8, else "this file".
std::string display_name(const std::filesystem::path& path);

// Touches no file. Throws an Unsupported `core::CoreError`.
DocumentFormat format_from_extension(const std::filesystem::path& path);

// Throws an InvalidInput `core::CoreError` naming `name` for 0 bytes and
// for more than kMaxFileBytes.
void check_file_size(std::uint64_t size, std::string_view name);

// Line ends unified, trailing white space of each line dropped, runs of
// blank lines folded into one, the whole trimmed.
std::string normalize_text(std::string_view text);

// The raw text of the DOCX at `path` (before normalisation).
std::string read_docx_text(const std::filesystem::path& path, std::string_view name);
// The same from the bytes of an archive already read.
std::string docx_text_from_bytes(std::string_view archive, std::string_view name);

// The raw text of a "word/document.xml" document.
std::string extract_xml_text(std::string_view xml);

// The whole text of a PDF, through the worker; a failure becomes the
// InvalidInput error of `pdf::failure_message`.
std::string read_pdf_text(const std::filesystem::path& path, std::string_view name);

}  // namespace sorvanel::documents::reader
