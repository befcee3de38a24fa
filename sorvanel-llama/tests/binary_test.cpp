/*
 * Checks how a llama-server program is found and how its version is learnt, from the parsing of
 * printed text to the running of real child processes. The fixture lays out an installation in a
 * scratch folder and holds the expected search order, which the path tests and the message tests
 * share. The programs are fake servers steered by a scenario, or short scripts. The error kind
 * tells the stages apart: NotFound when nothing can be run, Io when a start fails, Runtime when
 * the check fails or takes too long, Unsupported when no version is recognised.
 */
#include "sorvanel/llama/binary.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace sorvanel::llama::binary {
namespace {

namespace fs = std::filesystem;
using core::EnvOverride;
using core::ErrorKind;
using Json = nlohmann::ordered_json;
using test_support::place_fake_llama_server;
using test_support::ScratchFolder;

struct VersionCase {
    const char* name;
    std::string_view output;
    // Empty when the text must yield no version.
    std::optional<std::string> label;
};

// The first line that begins with version: after its blanks decides. Digits after the word build
// give the b form, so build 6720 becomes b6720; otherwise the first word of the value is taken.
// That is why build x12, having no digits there, yields the word build itself.
TEST(ParseVersion, ReadsTheFirstVersionLine) {
    const VersionCase cases[] = {
        {"real server", "version: 0.9.0-dev (build 6720, commit eaced9a)\nbuilt with cc\n",
         "llama.cpp b6720"},
        {"build number", "version: 5432 (abc1234) build 5432", "llama.cpp b5432"},
        {"no build word", "version: 5432 (abc1234)\nbuilt with MSVC for x64", "llama.cpp 5432"},
        {"build without digits", "version: build x12", "llama.cpp build"},
        {"digits stop at the next build", "version: build 12build 34", "llama.cpp b12"},
        {"carriage return and blanks", "  version:   4567 (0a1b2c3)\r\n", "llama.cpp 4567"},
        {"later lines ignored", "noise\nversion: 1\nversion: 2\n", "llama.cpp 1"},
        {"upper case is not a version line", "Version: 1", std::nullopt},
        {"empty value ends the search", "version:\nversion: 3 (x)\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.output), c.label) << c.name;
}

// A folder laid out like an installation: `bin/sorvanel` is the executable
// the candidates are placed around (it need not exist).
class Discovery : public ::testing::Test {
protected:
    // Two levels deep, so that the candidates that climb out of bin with .. still lie inside the
    // scratch folder.
    fs::path bin() const { return m_scratch.path() / "app" / "bin"; }
    std::optional<std::string> executable() const { return (bin() / "sorvanel").string(); }
    // Listed in search order. The paths are compared as text with what discovery returns and
    // prints, so the .. parts must stay unresolved.
    std::vector<std::string> candidates() const {
        return {(bin() / "llama-server").string(), (bin() / "llama.cpp/llama-server").string(),
                (bin() / "../Resources/llama-server").string(),
                (bin() / "../Resources/llama.cpp/llama-server").string(),
                (bin() / "../lib/Sorvanel/llama.cpp/llama-server").string()};
    }
    void place_script(const fs::path& path, const std::string& body) {
        fs::create_directories(path.parent_path());
        // The stream closes at the end of the statement. A file still open for writing can't be
        // run on Linux.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // Runs a discovery that is expected to fail and hands back its error, so a test can look at
    // kind and message together.
    core::CoreError discovery_error(const EnvOverride& override_value) {
        try {
            find_backend(override_value, executable());
        } catch (const core::CoreError& e) {
            return e;
        }
        // Marks the test as failed without leaving it, so an error still has to be returned; its
        // empty message then fails the comparisons too.
        ADD_FAILURE() << "discovery succeeded";
        return core::CoreError::runtime("");
    }

    // The fixture is built anew for each test, so no server placed by one test is seen by another.
    ScratchFolder m_scratch;
};

TEST_F(Discovery, NothingFoundListsEveryCandidateInOrder) {
    fs::create_directories(bin());
    const auto error = discovery_error({});
    EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    std::string looked;
    for (const auto& c : candidates()) looked += (looked.empty() ? "" : ", ") + c;
    // Compared whole, which also shows that a default override adds no entry to the list of
    // places.
    EXPECT_EQ(
        error.message(),
        "no llama-server found. Check the installed runtime files and security software "
        "quarantine/history. A missing file alone does not prove an antivirus false "
        "positive. Repair from a trusted installer after verifying its checksum. Looked in: " +
            looked);
}

TEST_F(Discovery, EachCandidatePlaceIsFound) {
    for (std::size_t i = 0; i < candidates().size(); ++i) {
        ScratchFolder other;
        const fs::path server = fs::path(candidates()[i]);
        // Creates the folder of this candidate if needed. The first round makes bin, without which
        // the later paths through bin/.. would lead nowhere.
        place_fake_llama_server(server.parent_path());
        const auto info = find_backend({}, executable());
        EXPECT_EQ(info.path, candidates()[i]);
        // The label that the fake server gives when no scenario sets another version.
        EXPECT_EQ(info.version, "llama.cpp b0");
        // An earlier candidate wins over a later one, so the server must go before the next place
        // is tried. Its folder stays.
        fs::remove(server);
    }
}

TEST_F(Discovery, OverrideOutcomes) {
    const fs::path server = place_fake_llama_server(m_scratch.path() / "tools");
    const fs::path notes = m_scratch.path() / "notes.txt";
    std::ofstream(notes) << "not a program";
    place_fake_llama_server(bin());  // candidate 1 works throughout

    // Captures for the whole test, so each count below is a total up to that point.
    core::log::Capture log;
    // Accepted and executable: used, with a warning.
    EXPECT_EQ(find_backend({EnvOverride::State::Absolute, server.string()}, executable()).path,
              server.string());
    // Counted before the unusable paths are tried, so it covers the accepted override alone.
    EXPECT_EQ(log.count(core::log::Level::Warn, "using a backend named by SORVANEL_LLAMA_SERVER"),
              1u);

    // An absolute path that names a text file or nothing is an error naming
    // the variable and the path, although candidate 1 would work: the server
    // the user named is never replaced by another.
    for (const fs::path& unusable : {notes, m_scratch.path() / "nothing" / "llama-server"}) {
        const auto error = discovery_error({EnvOverride::State::Absolute, unusable.string()});
        EXPECT_EQ(error.kind(), ErrorKind::NotFound);
        EXPECT_EQ(error.message(), "SORVANEL_LLAMA_SERVER names " + unusable.string() +
                                       ", which is not an executable file; correct or unset "
                                       "SORVANEL_LLAMA_SERVER");
    }

    // Refused as relative, or empty: the candidates are searched and
    // candidate 1 answers.
    for (const EnvOverride& refused : {EnvOverride{EnvOverride::State::Refused, "llama-server"},
                                       EnvOverride{EnvOverride::State::Refused, ""}}) {
        EXPECT_EQ(find_backend(refused, executable()).path, candidates()[0]) << refused.path;
    }
    // One warning for each refused value, the empty one included.
    EXPECT_EQ(log.count(core::log::Level::Warn,
                        "ignoring SORVANEL_LLAMA_SERVER: a release build only accepts an absolute "
                        "path"),
              2u);
}

TEST_F(Discovery, RejectedOverridesLeadTheLookedInList) {
    // Left without any server, so that discovery fails and prints its list.
    fs::create_directories(bin());
    const struct {
        EnvOverride value;
        std::string first;
    } cases[] = {
        {{EnvOverride::State::Refused, "llama-server"},
         "Looked in: llama-server (SORVANEL_LLAMA_SERVER, refused: not absolute), "},
        {{EnvOverride::State::Refused, ""},
         "Looked in:  (SORVANEL_LLAMA_SERVER, refused: not absolute), "},
    };
    for (const auto& c : cases) {
        const auto error = discovery_error(c.value);
        // The refused value must stand directly before candidate 1. With an empty value nothing is
        // printed for it, which leaves two blanks in a row after the colon.
        EXPECT_NE(error.message().find(c.first + candidates()[0]), std::string::npos)
            << error.message();
    }
}

TEST_F(Discovery, TheFirstExecutableDecidesEvenWhenItsCheckFails) {
    // A failing override is reported although candidate 1 would work.
    place_fake_llama_server(bin());
    // Run by its permission bits and its first line; the ending of the name makes no difference
    // here.
    const fs::path failing = m_scratch.path() / "tools" / "server.CMD";
    place_script(failing, "exit 1");
    auto error = discovery_error({EnvOverride::State::Absolute, failing.string()});
    EXPECT_EQ(error.kind(), ErrorKind::Runtime);
    EXPECT_EQ(error.message(), failing.string() +
                                   " failed its version check (exit code: 1). Check bundled "
                                   "libraries/dependencies, file permissions and security "
                                   "software history; do not disable protection.");

    // A failing candidate 1 hides a working candidate 2.
    place_script(bin() / "llama-server", "echo 'no version here' >&2");
    place_fake_llama_server(bin() / "llama.cpp");
    error = discovery_error({});
    // The script ends with status 0, so it passes the check of the exit status and fails on its
    // text. That makes the kind Unsupported, where exit 1 above gave Runtime.
    EXPECT_EQ(error.kind(), ErrorKind::Unsupported);
    EXPECT_EQ(error.message(), candidates()[0] + " did not report a recognisable version");
}

TEST_F(Discovery, AFolderNamedLikeTheServerIsPassedOver) {
    // Folders normally carry execute bits, so a test of the right to run would accept this one.
    // The candidate must also be a regular file.
    fs::create_directories(bin() / "llama-server");
    place_fake_llama_server(bin() / "llama.cpp");
    EXPECT_EQ(find_backend({}, executable()).path, candidates()[1]);

    // With candidate 2 gone nothing usable is left, and the folder still appears in the list as a
    // place that was searched.
    fs::remove(bin() / "llama.cpp" / "llama-server");
    const auto error = discovery_error({});
    EXPECT_NE(error.message().find("Looked in: " + candidates()[0] + ", " + candidates()[1]),
              std::string::npos);
}

TEST_F(Discovery, AFileWithoutTheRightToRunIsNotExecutable) {
    const fs::path server = place_fake_llama_server(bin());
    fs::permissions(server, fs::perms::owner_read | fs::perms::owner_write);
    // Asks the system whether the premise holds. If execution is still granted without the bits,
    // there is nothing to check.
    if (::access(server.c_str(), X_OK) == 0) GTEST_SKIP() << "root may run anything";
    // The file is there, but it is passed over during the search instead of failing at its start,
    // hence NotFound and not Io.
    EXPECT_EQ(discovery_error({}).kind(), ErrorKind::NotFound);
}

// Standard error is used whenever it holds anything, even text without a version. Standard output
// is a substitute for an empty standard error, not a second place to search.
TEST(VersionCheck, ReadsStandardErrorOrElseStandardOutput) {
    const struct {
        const char* name;
        Json scenario;
        std::optional<std::string> label;  // none: Unsupported
    } cases[] = {
        {"second line ignored",
         {{"version_stderr", "version: 5432 (abc1234)\nbuilt with MSVC for x64\n"}},
         "llama.cpp 5432"},
        {"standard output when standard error is empty",
         {{"version_stderr", ""}, {"version_stdout", "version: 7 (x)\n"}},
         "llama.cpp 7"},
        {"standard output is not read beside standard error",
         {{"version_stderr", "no version\n"}, {"version_stdout", "version: 7 (x)\n"}},
         std::nullopt},
        {"case matters",
         {{"version_stderr", ""}, {"version_stdout", "Version: 1\n"}},
         std::nullopt},
        {"other lines first",
         {{"version_stderr", "\u00ff\nversion: 0.9.0-dev (build 12, commit eaced9a)\n"}},
         "llama.cpp b12"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so each scenario belongs to a program file of its own.
        ScratchFolder scratch;
        const auto server = place_fake_llama_server(scratch.path(), c.scenario).string();
        if (c.label) {
            // The record must hold the path exactly as it was passed in, next to the label.
            EXPECT_EQ(check_backend_version(server), (BackendInfo{server, *c.label})) << c.name;
            continue;
        }
        try {
            check_backend_version(server);
            // Reached when the call did not throw. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << c.name;
        } catch (const core::CoreError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Unsupported) << c.name;
            EXPECT_EQ(e.message(), server + " did not report a recognisable version");
        }
    }
}

TEST(VersionCheck, AFailureStatusAndAProgramThatCannotStartAreErrors) {
    ScratchFolder scratch;
    // The fake ends its version run with status 3, and the message must quote that number.
    const auto failing = place_fake_llama_server(scratch.path(), {{"version_exit", 3}}).string();
    try {
        check_backend_version(failing);
        ADD_FAILURE();
    } catch (const core::CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Runtime);
        EXPECT_NE(e.message().find("failed its version check (exit code: 3)"), std::string::npos);
    }

    // Marked executable but not a program the system can run.
    const fs::path garbage = scratch.path() / "garbage";
    // Split in two because a hex escape takes in every hex digit that follows, and E is one.
    std::ofstream(garbage) << "\x7f"
                           << "ELF but not really";
    // With the right to run granted, the refusal comes from the content and not from the
    // permissions.
    fs::permissions(garbage, fs::perms::owner_all);
    try {
        check_backend_version(garbage.string());
        ADD_FAILURE();
    } catch (const core::CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        // The rest of the message is the system's own wording, so only its beginning is compared.
        EXPECT_TRUE(e.message().starts_with("cannot start " + garbage.string() + ": "))
            << e.message();
    }
}

TEST(VersionCheck, AProgramThatNeverEndsFailsTheCheckInsteadOfHanging) {
    ScratchFolder scratch;
    // The hang entry names the argument on which the fake does not end, so the version run itself
    // blocks.
    const auto server = place_fake_llama_server(scratch.path(), {{"hang", {"--version"}}}).string();
    try {
        // A short limit in place of the default keeps the test quick, and the message quotes it in
        // milliseconds.
        check_backend_version(server, std::chrono::milliseconds(300));
        ADD_FAILURE();
    } catch (const core::CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Runtime);
        EXPECT_NE(e.message().find("failed its version check (no answer within 300 ms)"),
                  std::string::npos)
            << e.message();
    }
}

}  // namespace
}  // namespace sorvanel::llama::binary
