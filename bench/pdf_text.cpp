// Every PDF is read through a worker process, so the worker's start and its
// reply must cost little next to the extraction itself. This extracts the
// text of a 30-page and of a 300-page PDF (written by cairo at build time)
// through the worker of the built program and with poppler's own
// `pdftotext`, on the same file in interleaved pairs, and prints the ratio
// at each size.

#include "timing.hpp"

#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace pdf = sorvanel::documents::pdf;

// What `pdftotext <file> -` prints, or "" when it failed.
std::string run_pdftotext(const std::string& file) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = file;
    char program[] = "pdftotext";
    char dash[] = "-";
    char* argv[] = {program, path.data(), dash, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
    }
    ::close(out[0]);
    return text;
}

// Times the worker against pdftotext on the fixture of `pages` pages; false
// when either did not read it or their words differ.
bool compare(int pages) {
    namespace bench = sorvanel::bench;
    const std::string file =
        sorvanel::test_support::document_fixture("long-" + std::to_string(pages) + ".pdf").string();
    const sorvanel::platform::Fd fd = sorvanel::platform::open_fd(file, O_RDONLY | O_NOCTTY);
    if (!fd.valid()) {
        std::printf("failed: cannot open %s\n", file.c_str());
        return false;
    }
    pdf::WorkerLaunch launch;
    // The worker program the built executable starts for every document.
    launch.program = SORVANEL_PDF_WORKER;

    pdf::PdfResult ours;
    std::string reference;
    const auto pairs = bench::interleaved_pairs(
        bench::kPairs, [&] { ours = pdf::read_pdf_with(launch, fd, pdf::Mode::Text); },
        [&] { reference = run_pdftotext(file); });

    const auto* text = std::get_if<std::vector<std::string>>(&ours);
    if (!text || text->size() != 1) {
        std::printf("failed: the worker did not read the %d-page file\n", pages);
        return false;
    }
    if (reference.empty()) {
        std::printf("failed: pdftotext did not run; no reference\n");
        return false;
    }
    const auto words = sorvanel::core::text::split_words((*text)[0]).size();
    const auto reference_words = sorvanel::core::text::split_words(reference).size();
    std::printf("file: %d pages, %zu words through the worker, %zu by pdftotext\n", pages, words,
                reference_words);
    const std::string at = std::to_string(pages) + " pages";
    bench::print_pairs(("worker, " + at).c_str(), ("pdftotext, " + at).c_str(), pairs,
                       bench::kPairs, "worker/pdftotext at " + at, "at most 1.20");
    if (words != reference_words) std::printf("failed: the word counts differ\n");
    return words == reference_words;
}

}  // namespace

int main() {
    const bool short_file = compare(30);
    const bool long_file = compare(300);
    return short_file && long_file ? 0 : 1;
}
