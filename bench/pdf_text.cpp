// Every PDF is read through a worker process, so the worker's start and its
// reply must cost little next to the extraction itself. This extracts the
// text of a 200-page PDF (written by cairo at build time) through the worker
// of the built program and with poppler's own `pdftotext`, on the same file
// in the same run, and prints the ratio.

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

constexpr int kRuns = 9;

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

}  // namespace

int main() {
    const std::string file = sorvanel::test_support::document_fixture("long.pdf").string();
    const sorvanel::platform::Fd fd = sorvanel::platform::open_fd(file, O_RDONLY | O_NOCTTY);
    if (!fd.valid()) {
        std::printf("cannot open %s\n", file.c_str());
        return 1;
    }
    pdf::WorkerLaunch launch;
    // The worker program the built executable starts for every document.
    launch.program = SORVANEL_PDF_WORKER;

    pdf::PdfResult ours;
    std::string reference;
    const double ours_ms = sorvanel::bench::best_of_ms(
        kRuns, [&] { ours = pdf::read_pdf_with(launch, fd, pdf::Mode::Text); });
    const double reference_ms =
        sorvanel::bench::best_of_ms(kRuns, [&] { reference = run_pdftotext(file); });

    const auto* pages = std::get_if<std::vector<std::string>>(&ours);
    if (!pages || pages->size() != 1) {
        std::printf("the worker did not read the file\n");
        return 1;
    }
    if (reference.empty()) {
        std::printf("pdftotext did not run; no reference\n");
        return 1;
    }
    const auto words = sorvanel::core::text::split_words((*pages)[0]).size();
    const auto reference_words = sorvanel::core::text::split_words(reference).size();
    std::printf("file: 200 pages, %zu words through the worker, %zu by pdftotext\n", words,
                reference_words);
    std::printf("worker: %.1f ms, pdftotext: %.1f ms\n", ours_ms, reference_ms);
    std::printf("ratio worker/pdftotext: %.2f (goal: at most 1.20)\n", ours_ms / reference_ms);
    return words == reference_words ? 0 : 1;
}
