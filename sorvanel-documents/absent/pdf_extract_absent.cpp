// The PDF extractor for a program that reads no PDF itself and leaves every
// document to the PDF worker program. Linked as an object ahead of the
// library, it takes the place of the PDF library's extractor, so that
// program never maps the PDF library and its dependencies at start.

#include "pdf_extract.hpp"

#include <new>
#include <string>

namespace sorvanel::documents::pdf::detail {

PdfResult extract_from_bytes(std::string_view /*bytes*/, Mode /*mode*/) noexcept {
    try {
        return Failure::unreadable(
            "this program reads PDFs with the PDF worker sorvanel-pdf-worker, which is not "
            "installed beside it; install Sorvanel again");
    } catch (const std::bad_alloc&) {
        return Failure::reader_gave_up();
    }
}

}  // namespace sorvanel::documents::pdf::detail
