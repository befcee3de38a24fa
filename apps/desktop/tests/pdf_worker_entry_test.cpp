// The program's worker mode, run as the PDF reader runs it: the real
// executable, the checked file on standard input, its limits, and the
// reply line it prints.

#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>

namespace {

namespace pdf = sorvanel::documents::pdf;
namespace platform = sorvanel::platform;
using sorvanel::test_support::document_fixture;

// The worker program beside the executable and the executable's own worker
// mode answer alike.
class PdfWorkerMode : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Programs, PdfWorkerMode,
                         ::testing::Values(SORVANEL_BINARY, SORVANEL_PDF_WORKER));

TEST_P(PdfWorkerMode, AnswersWithOneReplyLineForTheFileOnItsInputOrAtItsPath) {
    const std::string file = document_fixture("pages.pdf").string();
    platform::SpawnOptions by_path;
    by_path.program = GetParam();
    by_path.args = {"__sorvanel-pdf-worker", "pages", file, "ignored"};
    const auto out = platform::run_captured(by_path);
    EXPECT_TRUE(out.status.success()) << out.status.describe();
    EXPECT_TRUE(out.out.starts_with("\nSORVANEL-PDF-REPLY {\"pages\":[")) << out.out;
    EXPECT_TRUE(out.out.ends_with(",\"failure\":null}\n")) << out.out;
    EXPECT_TRUE(out.err.empty()) << out.err;

    pdf::WorkerLaunch launch;
    launch.program = GetParam();
    const platform::Fd checked = platform::open_fd(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    const pdf::PdfResult result = pdf::read_pdf_with(launch, checked, pdf::Mode::Pages);
    const auto* pages = std::get_if<std::vector<std::string>>(&result);
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(pages->size(), 3u);
    EXPECT_NE((*pages)[2].find("Third page text"), std::string::npos);
}

// Reading a document must not pay for the window: the worker's loader list
// (what the dynamic loader maps for it, as ldd prints it) has no GTK or
// WebKitGTK in it.
TEST(PdfWorkerProgram, LoadsNoWindowLibraries) {
    platform::SpawnOptions trace;
    trace.program = SORVANEL_PDF_WORKER;
    trace.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
    const auto out = platform::run_captured(trace);
    ASSERT_TRUE(out.status.success()) << out.status.describe();
    EXPECT_NE(out.out.find("libpoppler-cpp"), std::string::npos) << out.out;
    for (const char* window_library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcore"})
        EXPECT_EQ(out.out.find(window_library), std::string::npos) << out.out;
}

}  // namespace
