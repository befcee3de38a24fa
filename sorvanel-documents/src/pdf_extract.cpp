#include "pdf_extract.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace sorvanel::documents::pdf::detail {
namespace {

// The library prints its complaints about damaged files to standard error;
// what matters reaches the caller as the result instead.
void silence_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    });
}

std::string page_text(const poppler::page& page) {
    // Reading order, as a person reads the page (and as pdftotext prints it).
    const poppler::byte_array utf8 =
        page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    // The library ends each page with a form feed, a page separator that
    // holds no text.
    while (!text.empty() && text.back() == '\f') text.pop_back();
    return text;
}

}  // namespace

PdfResult extract_from_bytes(std::string_view bytes, Mode mode) noexcept {
    try {
        silence_library();
        if (bytes.size() > static_cast<std::size_t>(INT_MAX))
            return Failure::unreadable("the file is too large for the PDF reader");
        const std::unique_ptr<poppler::document> document(poppler::document::load_from_raw_data(
            bytes.data(), static_cast<int>(bytes.size())));
        if (!document) return Failure::unreadable("the file is not a PDF document, or it is damaged");
        if (document->is_locked()) return Failure::unreadable("the document is protected by a password");

        std::vector<std::string> pages;
        const int count = document->pages();
        for (int i = 0; i < count; ++i) {
            const std::unique_ptr<poppler::page> page(document->create_page(i));
            pages.push_back(page ? page_text(*page) : std::string());
        }
        if (mode == Mode::Pages) return pages;
        // Pages are joined with an empty line, so the last line of one page
        // and the first of the next never run together.
        std::string whole;
        for (const auto& text : pages) {
            if (!whole.empty() && !text.empty()) whole += "\n\n";
            whole += text;
        }
        return std::vector<std::string>{std::move(whole)};
    } catch (const std::exception&) {
        // An allocation refused under the worker's memory limit, or any
        // other fault the library raised: the document defeated the reader.
        return Failure::reader_gave_up();
    }
}

}  // namespace sorvanel::documents::pdf::detail
