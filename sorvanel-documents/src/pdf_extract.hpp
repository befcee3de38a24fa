#pragma once

// The PDF text extractor: the one place that calls the PDF library. It
// runs inside the worker process, or in the calling process when the
// program cannot find its own executable.

#include "sorvanel/documents/pdf.hpp"

#include <string_view>

namespace sorvanel::documents::pdf::detail {

// The texts of the document held in `bytes`: one for the whole document, or
// one per page. An error of the library is Unreadable with its text; a
// fault the library raises (an allocation that fails under the worker's
// memory limit) is ReaderGaveUp.
PdfResult extract_from_bytes(std::string_view bytes, Mode mode) noexcept;

}  // namespace sorvanel::documents::pdf::detail
