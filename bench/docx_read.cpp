// Any DOCX a user opens must answer within 2 s and 150 MB, however it was
// made. This writes two hostile ones: a few hundred kilobytes that hold about
// 240 MB of paragraph XML, and an entry that declares 1,000 bytes and
// inflates to about 200 MB. Each is read by the document reader as a user's
// file is, in a child process of its own, so the peak resident memory is the
// read's alone (the kernel's high-water mark, reset before the read); several
// reads of each give the median and range of the time and the memory, each
// against its fixed budget.

#include "timing.hpp"
#include "zip_builder.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/documents/reader.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace bench = sorvanel::bench;
namespace reader = sorvanel::documents::reader;
using sorvanel::documents::testing::deflate_repeated;
using sorvanel::documents::testing::ZipBuilder;

constexpr double kTimeBudgetMs = 2000;
constexpr double kMemoryBudgetMiB = 150;
constexpr const char* kHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
constexpr const char* kTail = "</w:body></w:document>";

// What one read in a child reported.
struct Read {
    double ms = 0;
    std::uint64_t peak_kib = 0;   // high-water mark above the resident size before the read
    std::uint64_t start_kib = 0;  // resident size before the read
    char outcome[400] = {};
};

std::uint64_t status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::size_t length = std::strlen(field);
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, length, field) == 0)
            return std::strtoull(line.c_str() + length, nullptr, 10);
    return 0;
}

// In the child: resets the high-water mark to the present size, reads, and
// says how it went.
Read read_here(const fs::path& file) {
    Read out;
    std::ofstream("/proc/self/clear_refs") << "5";
    out.start_kib = status_kib("VmRSS:");
    std::string outcome;
    const auto started = std::chrono::steady_clock::now();
    try {
        const reader::DocumentText text = reader::read_document(file);
        outcome = std::to_string(text.characters) + " characters" +
                  (text.truncated ? ", cut to what a document keeps" : "");
    } catch (const sorvanel::core::CoreError& error) {
        outcome = "refused: " + error.message();
    }
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                 .count();
    const std::uint64_t peak = status_kib("VmHWM:");
    out.peak_kib = peak > out.start_kib ? peak - out.start_kib : 0;
    std::snprintf(out.outcome, sizeof out.outcome, "%s", outcome.c_str());
    return out;
}

// One read in a child process; false when the child did not report.
bool read_in_child(const fs::path& file, Read& out) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(fds[0]);
        const Read read = read_here(file);
        const bool sent = ::write(fds[1], &read, sizeof read) == static_cast<ssize_t>(sizeof read);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    const bool got = ::read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads `file` several times and prints the figures and the two ratio lines.
bool measure(const std::string& what, const fs::path& file) {
    std::vector<double> times, peaks;
    Read read;
    for (int i = 0; i < bench::kPairs; ++i) {
        if (!read_in_child(file, read)) {
            std::printf("failed: the read of the %s did not report\n", what.c_str());
            return false;
        }
        times.push_back(read.ms);
        peaks.push_back(static_cast<double>(read.peak_kib) / 1024);
    }
    std::printf("%s (%llu bytes on disk): %s\n", what.c_str(),
                static_cast<unsigned long long>(fs::file_size(file)), read.outcome);
    const bench::Spread time = bench::spread_of(times);
    const bench::Spread peak = bench::spread_of(peaks);
    bench::print_spread(("  read time, " + what).c_str(), time);
    bench::print_spread(("  peak resident memory of the read, " + what).c_str(), peak, "MB");
    std::printf("  resident before the read: %.1f MB\n",
                static_cast<double>(read.start_kib) / 1024);
    std::printf("ratio %s read time / 2 s: %.2f (goal: at most 1)\n", what.c_str(),
                time.median / kTimeBudgetMs);
    std::printf("ratio %s peak memory / 150 MB: %.2f (goal: at most 1)\n", what.c_str(),
                peak.median / kMemoryBudgetMiB);
    return true;
}

}  // namespace

int main() {
    try {
        sorvanel::test_support::ScratchFolder folder("bench-docx");

        // About 240 MB of paragraphs, each with its own line of text, and
        // the archive telling the truth about the size.
        std::string paragraphs;
        for (int i = 0; i < 40; ++i)
            paragraphs +=
                "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/>"
                "</w:rPr><w:t xml:space=\"preserve\">Line " +
                std::to_string(i) + " of the quarterly report, written again.</w:t>" +
                "</w:r></w:p>";
        const auto many = deflate_repeated(
            kHead, paragraphs, static_cast<std::uint32_t>(240'000'000 / paragraphs.size()), kTail);
        const fs::path large =
            folder.write("paragraphs.docx", ZipBuilder().add("word/document.xml", many).bytes());
        std::printf("paragraph XML: %u bytes inflated\n", many.size);

        // About 200 MB of blanks in one text run, declared as 1,000 bytes.
        const auto blanks =
            deflate_repeated(std::string(kHead) + "<w:p><w:r><w:t>", " ", 200'000'000,
                             std::string("</w:t></w:r></w:p>") + kTail);
        const fs::path bomb =
            folder.write("bomb.docx", ZipBuilder().add("word/document.xml", blanks, 1000).bytes());
        std::printf("lying entry: declares 1000 bytes, %u bytes inflated\n", blanks.size);

        const bool first = measure("hostile docx of 240 MB of paragraphs", large);
        const bool second = measure("docx entry of 1 kB inflating to 200 MB", bomb);
        return first && second ? 0 : 1;
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
}
