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

TEST(PdfWorkerMode, AnswersWithOneReplyLineForTheFileOnItsInputOrAtItsPath) {
    const std::string file = document_fixture("pages.pdf").string();
    platform::SpawnOptions by_path;
    by_path.program = SORVANEL_BINARY;
    by_path.args = {"__sorvanel-pdf-worker", "pages", file, "ignored"};
    const auto out = platform::run_captured(by_path);
    EXPECT_TRUE(out.status.success()) << out.status.describe();
    EXPECT_TRUE(out.out.starts_with("\nSORVANEL-PDF-REPLY {\"pages\":[")) << out.out;
    EXPECT_TRUE(out.out.ends_with(",\"failure\":null}\n")) << out.out;
    EXPECT_TRUE(out.err.empty()) << out.err;

    pdf::WorkerLaunch launch;
    launch.program = SORVANEL_BINARY;
    const platform::Fd checked = platform::open_fd(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    const pdf::PdfResult result = pdf::read_pdf_with(launch, checked, pdf::Mode::Pages);
    const auto* pages = std::get_if<std::vector<std::string>>(&result);
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(pages->size(), 3u);
    EXPECT_NE((*pages)[2].find("Third page text"), std::string::npos);
}

}  // namespace
