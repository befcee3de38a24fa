// The console program and the programs beside it: a console run maps no
// window library, no PDF library and, until it records or makes a request,
// no sound library and no HTTP library, even through a library opened later; a window run without
// the window program, or a PDF without the PDF worker, ends with a plain reason instead of a crash.

#include "command_harness.hpp"

#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace platform = sorvanel::platform;

constexpr const char* kWindowLibraries[] = {"libgtk-3", "libgdk-3", "libwebkit2gtk",
                                            "libjavascriptcore"};
// The sound server's client library and the one it brings along.
constexpr const char* kSoundLibraries[] = {"libpulse.so", "libpulsecommon"};
// libcurl and two of the libraries only it brings along (TLS, SSH).
constexpr const char* kHttpLibraries[] = {"libcurl.so", "libgnutls", "libssh2"};

struct ConsoleRun {
    const char* name;
    std::vector<std::string> args;
};

// Named by its words in gtest's output.
void PrintTo(const ConsoleRun& run, std::ostream* out) {
    for (const auto& arg : run.args) *out << arg << ' ';
}

class ConsoleProgram : public ::testing::TestWithParam<ConsoleRun> {};

INSTANTIATE_TEST_SUITE_P(Runs, ConsoleProgram,
                         ::testing::Values(ConsoleRun{"Version", {"--version"}},
                                           ConsoleRun{"Help", {"help"}},
                                           ConsoleRun{"ModelCatalog", {"model", "catalog"}},
                                           ConsoleRun{"Hardware", {"hardware"}},
                                           ConsoleRun{"Diagnostics", {"diagnostics"}},
                                           ConsoleRun{"VoiceModels", {"voice", "models"}}),
                         [](const ::testing::TestParamInfo<ConsoleRun>& info) {
                             return std::string(info.param.name);
                         });

// The loader's own account (LD_DEBUG=files) names every object it maps,
// those a library opens with dlopen while the run goes on included.
TEST_P(ConsoleProgram, MapsNoWindowPdfSoundOrHttpLibraryFromStartToExit) {
    sorvanel::test_support::ScratchFolder scratch("console-libs");
    platform::SpawnOptions run;
    run.program = SORVANEL_BINARY;
    run.args = {"--data-dir", (scratch.path() / "data").string()};
    run.args.insert(run.args.end(), GetParam().args.begin(), GetParam().args.end());
    run.env = {{"LD_DEBUG", "files"}, {"XDG_DATA_HOME", scratch.path().string()}};
    const auto out = platform::run_captured(run);
    ASSERT_TRUE(out.status.success()) << out.status.describe() << out.err;
    EXPECT_FALSE(out.out.empty());
    // The trace did reach us: the database library is on it.
    ASSERT_NE(out.err.find("libsqlite3"), std::string::npos) << out.err;
    for (const char* window_library : kWindowLibraries)
        EXPECT_EQ(out.err.find(window_library), std::string::npos) << window_library;
    EXPECT_EQ(out.err.find("libpoppler"), std::string::npos);
    for (const char* sound_library : kSoundLibraries)
        EXPECT_EQ(out.err.find(sound_library), std::string::npos) << sound_library;
    for (const char* http_library : kHttpLibraries)
        EXPECT_EQ(out.err.find(http_library), std::string::npos) << http_library;
}

// The window program leaves PDFs to the PDF worker too, so the PDF reader and
// its libraries are not among the objects mapped before a window can start.
TEST(WindowProgram, MapsNoPdfLibrary) {
    sorvanel::test_support::ScratchFolder scratch("window-libs");
    platform::SpawnOptions run;
    run.program = (fs::path(SORVANEL_BINARY).parent_path() / "sorvanel-window").string();
    run.args = {"--version"};
    run.env = {{"LD_DEBUG", "files"}, {"XDG_DATA_HOME", scratch.path().string()}};
    const auto out = platform::run_captured(run);
    ASSERT_TRUE(out.status.success()) << out.status.describe() << out.err;
    ASSERT_NE(out.err.find("libwebkit2gtk"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("libpoppler"), std::string::npos);
    EXPECT_EQ(out.err.find("libnss3"), std::string::npos);
}

// The same account sees the sound library where it is used: a verb that
// asks for the microphones opens it, even with no server to answer.
TEST(ConsoleProgram, OpensTheSoundLibraryWhenCaptureIsUsed) {
    sorvanel::test_support::ScratchFolder scratch("console-sound");
    platform::SpawnOptions run;
    run.program = SORVANEL_BINARY;
    run.args = {"--data-dir", (scratch.path() / "data").string(), "voice", "devices"};
    run.env = {{"LD_DEBUG", "files"},
               {"XDG_DATA_HOME", scratch.path().string()},
               {"PULSE_SERVER", "unix:" + (scratch.path() / "nobody-listens").string()}};
    const auto out = platform::run_captured(run);
    for (const char* sound_library : kSoundLibraries)
        EXPECT_NE(out.err.find(sound_library), std::string::npos) << sound_library;
}

// The same account sees the HTTP library where it is used: a prompt goes to
// the inference server over loopback HTTP, so the run opens libcurl, and the
// answer comes back through it.
TEST(ConsoleProgram, OpensTheHttpLibraryForAPromptAndGetsTheAnswer) {
    sorvanel::test_support::ScratchFolder scratch("console-http");
    const fs::path data = scratch.path() / "data";
    const auto layout = sorvanel::desktop::paths::data_layout(data);
    sorvanel::desktop::paths::create_data_dirs(layout);
    sorvanel::desktop::testing::install_tiny_model(layout.models, "tiny");
    const fs::path server = sorvanel::test_support::place_fake_llama_server(
        scratch.path() / "server", {{"reply", {"Loaded", " on", " demand"}}});
    platform::SpawnOptions run;
    run.program = SORVANEL_BINARY;
    run.args = {"--data-dir", data.string(), "--model", "tiny", "runtime", "prompt", "Hello"};
    run.env = {{"LD_DEBUG", "files"},
               {"XDG_DATA_HOME", scratch.path().string()},
               {"SORVANEL_LLAMA_SERVER", server.string()}};
    const auto out = platform::run_captured(run);
    ASSERT_TRUE(out.status.success()) << out.status.describe() << out.err;
    EXPECT_NE(out.out.find("Loaded on demand"), std::string::npos) << out.out;
    EXPECT_NE(out.err.find("libcurl.so"), std::string::npos);
}

// The console's report keeps its web engine line without loading the engine:
// it names the release the window program was built against.
TEST(ConsoleProgram, ReportsTheWebEngineWithoutLoadingIt) {
    sorvanel::test_support::ScratchFolder scratch("console-report");
    platform::SpawnOptions run;
    run.program = SORVANEL_BINARY;
    run.args = {"--data-dir", (scratch.path() / "data").string(), "diagnostics"};
    run.env = {{"XDG_DATA_HOME", scratch.path().string()}};
    const auto out = platform::run_captured(run);
    ASSERT_TRUE(out.status.success()) << out.status.describe() << out.err;
    const auto at = out.out.find("\nWebKitGTK ");
    ASSERT_NE(at, std::string::npos) << out.out;
    const std::string line = out.out.substr(at + 1, out.out.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(std::regex_match(line, std::regex("WebKitGTK +[0-9]+\\.[0-9]+\\.[0-9]+"))) << line;
}

// The same check sees the window's libraries where they are: in the window
// program.
TEST(WindowProgram, IsTheProgramThatLoadsTheWindowLibraries) {
    platform::SpawnOptions trace;
    trace.program = SORVANEL_WINDOW_BINARY;
    trace.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
    const auto out = platform::run_captured(trace);
    ASSERT_TRUE(out.status.success()) << out.status.describe();
    for (const char* window_library : kWindowLibraries)
        EXPECT_NE(out.out.find(window_library), std::string::npos) << window_library;
    EXPECT_EQ(fs::path(SORVANEL_WINDOW_BINARY).parent_path(),
              fs::path(SORVANEL_BINARY).parent_path());
}

// The console program alone in a folder: a window run says what is missing
// and where it was looked for, fails, and creates no data folder; a console
// verb still works.
TEST(WindowProgram, MissingBesideTheConsoleProgramGivesAClearErrorAndAFailure) {
    sorvanel::test_support::ScratchFolder scratch("no-window");
    const fs::path bin = scratch.path() / "bin";
    fs::create_directories(bin);
    const fs::path console = bin / "sorvanel";
    fs::copy_file(SORVANEL_BINARY, console);
    const fs::path home = scratch.path() / "home";

    platform::SpawnOptions window_run;
    window_run.program = console.string();
    window_run.env = {{"XDG_DATA_HOME", home.string()},
                      {"APPDATA", std::nullopt},
                      {"LOCALAPPDATA", std::nullopt}};
    const auto window = platform::run_captured(window_run);
    EXPECT_FALSE(window.status.success()) << window.status.describe();
    EXPECT_EQ(window.status.code(), 1);
    EXPECT_EQ(window.out, "");
    EXPECT_EQ(window.err,
              "sorvanel: cannot open the window: the window program sorvanel-window "
              "is not installed beside " +
                  console.string() + " (expected " + (bin / "sorvanel-window").string() +
                  "); install Sorvanel again, or use a console command (sorvanel "
                  "--help)\n");
    EXPECT_FALSE(fs::exists(home));

    platform::SpawnOptions version_run = window_run;
    version_run.args = {"--version"};
    const auto version = platform::run_captured(version_run);
    EXPECT_TRUE(version.status.success()) << version.status.describe() << version.err;
    EXPECT_FALSE(version.out.empty());
}

// The console program hands its PDF worker mode to the worker beside it;
// alone, it answers the mode with a reply that names what is missing.
TEST(PdfWorkerProgram, MissingBesideTheConsoleProgramIsNamedInTheReply) {
    sorvanel::test_support::ScratchFolder scratch("no-pdf-worker");
    const fs::path console = scratch.path() / "sorvanel";
    fs::copy_file(SORVANEL_BINARY, console);
    platform::SpawnOptions run;
    run.program = console.string();
    run.args = {"__sorvanel-pdf-worker", "pages",
                sorvanel::test_support::document_fixture("pages.pdf").string()};
    const auto out = platform::run_captured(run);
    EXPECT_TRUE(out.status.success()) << out.status.describe() << out.err;
    EXPECT_TRUE(out.out.starts_with("\nSORVANEL-PDF-REPLY {")) << out.out;
    EXPECT_NE(out.out.find("\"kind\":\"unreadable\""), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("the PDF worker sorvanel-pdf-worker, which is not installed beside it"),
              std::string::npos)
        << out.out;
}

}  // namespace
