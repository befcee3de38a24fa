#include "pdf_extract.hpp"

#include "sorvanel/platform/thread_name.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sorvanel::documents::pdf::detail {
namespace {

// Below this many pages per thread, starting threads costs more than it saves.
constexpr std::size_t kPagesPerThread = 16;

// The library prints its complaints about damaged files to standard error;
// what matters reaches the caller as the result instead.
void silence_library() {
    static std::once_flag once;
    std::call_once(
        once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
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

void extract_range(const poppler::document& document, std::vector<std::string>& pages,
                   std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
        const std::unique_ptr<poppler::page> page(document.create_page(static_cast<int>(i)));
        if (page) pages[i] = page_text(*page);
    }
}

// Fills `pages` with the text of each page. A long document is split into
// runs of pages read at once on a few threads, each with a document object
// of its own over the same bytes (the library's objects are not shared
// between threads); a short one, or one where no thread can be started,
// is read on the calling thread. False when a thread's read failed.
bool extract_pages(std::string_view bytes, const poppler::document& first,
                   std::vector<std::string>& pages) {
    const std::size_t threads = pages.size() < kPagesPerThread * 2
                                    ? 1
                                    : std::min(kWorkerThreads, pages.size() / kPagesPerThread);
    const std::size_t per_run = (pages.size() + threads - 1) / std::max<std::size_t>(threads, 1);
    std::vector<std::thread> helpers;
    std::atomic<bool> failed{false};
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t begin = t * per_run;
        const std::size_t end = std::min(pages.size(), begin + per_run);
        if (begin >= end) break;
        try {
            helpers.push_back(
                platform::start_thread("sorvanel-pdf-pages", [&, begin, end]() noexcept {
                    try {
                        const std::unique_ptr<poppler::document> own(
                            poppler::document::load_from_raw_data(bytes.data(),
                                                                  static_cast<int>(bytes.size())));
                        if (!own || own->pages() != static_cast<int>(pages.size())) {
                            failed = true;
                            return;
                        }
                        extract_range(*own, pages, begin, end);
                    } catch (const std::exception&) {
                        failed = true;  // reported for the whole document below
                    }
                }));
        } catch (const std::system_error&) {
            // No thread: the calling thread reads this run itself.
            extract_range(first, pages, begin, end);
        }
    }
    std::exception_ptr own_failure;
    try {
        extract_range(first, pages, 0, std::min(pages.size(), per_run));
    } catch (const std::exception&) {
        own_failure = std::current_exception();
    }
    for (auto& helper : helpers) helper.join();
    if (own_failure) std::rethrow_exception(own_failure);
    return !failed;
}

}  // namespace

PdfResult extract_from_bytes(std::string_view bytes, Mode mode) noexcept {
    try {
        silence_library();
        if (bytes.size() > static_cast<std::size_t>(INT_MAX))
            return Failure::unreadable("the file is too large for the PDF reader");
        const std::unique_ptr<poppler::document> document(
            poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
        if (!document)
            return Failure::unreadable("the file is not a PDF document, or it is damaged");
        if (document->is_locked())
            return Failure::unreadable("the document is protected by a password");

        const int count = document->pages();
        std::vector<std::string> pages(static_cast<std::size_t>(std::max(count, 0)));
        if (!extract_pages(bytes, *document, pages)) return Failure::reader_gave_up();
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
