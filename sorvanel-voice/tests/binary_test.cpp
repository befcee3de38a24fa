/*
 * Checks how the speech backend is found and how its version is read, with a fake whisper-cli
 * placed in scratch folders. The lookup test works in stages on one folder, and each stage builds
 * on the files of the one before: nothing in place, then one candidate, then overrides that cannot
 * be used, then one that can. Its log capture spans all stages, so a count is the total up to that
 * line.
 */
#include "sorvanel/voice/binary.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/test_support/fake_whisper_cli.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sorvanel::voice::binary {
namespace {

using core::EnvOverride;
using test_support::ScratchFolder;

TEST(SpeechBackendLookup, TriesTheOverrideThenThePlacesBesideTheProgram) {
    ScratchFolder folder("whisper-lookup");
    const std::string exe = (folder / "app" / "sorvanel").string();
    const std::string d = (folder / "app").string();

    const core::log::Capture log;
    try {
        // A refused override does not end the search. It heads the list of places in the message
        // and the five candidates follow; the error comes only because those are missing too.
        find_speech_backend({EnvOverride::State::Refused, "bin/whisper-cli"}, exe);
        FAIL();
    } catch (const core::CoreError& e) {
        EXPECT_EQ(e.kind(), core::ErrorKind::Unsupported);
        EXPECT_EQ(
            e.message(),
            "no speech backend found. Looked in: bin/whisper-cli (SORVANEL_WHISPER_CLI, refused: "
            "not absolute), " +
                d + "/whisper-cli, " + d + "/whisper.cpp/whisper-cli, " + d +
                "/../Resources/whisper-cli, " + d + "/../Resources/whisper.cpp/whisper-cli, " + d +
                "/../lib/Sorvanel/whisper.cpp/whisper-cli");
    }
    EXPECT_EQ(
        log.count(core::log::Level::Warn,
                  "ignoring SORVANEL_WHISPER_CLI: a release build only accepts an absolute path"),
        1U);

    // Without an override the candidates count.
    const auto placed = test_support::place_fake_whisper_cli(folder / "app" / "whisper.cpp");
    // Only the second of the five places is filled, so the search has to pass over a missing first
    // one.
    const auto found = find_speech_backend({}, exe);
    EXPECT_EQ(found, (SpeechBackend{d + "/whisper.cpp/whisper-cli", "whisper.cpp version: 1.9.3"}));

    // An absolute override naming nothing, or a file that may not run, is an
    // error naming the variable and the path, never replaced by a candidate.
    const auto not_runnable = folder / "named" / "notes.txt";
    std::filesystem::create_directories(not_runnable.parent_path());
    std::ofstream(not_runnable) << "not a program";
    // The candidate placed above is still there, so a silent fall back to it would return normally
    // and reach ADD_FAILURE.
    for (const auto& unusable : {folder / "nothing", not_runnable}) {
        try {
            locate_speech_backend({EnvOverride::State::Absolute, unusable.string()}, exe);
            ADD_FAILURE() << unusable;
        } catch (const core::CoreError& e) {
            EXPECT_EQ(e.kind(), core::ErrorKind::NotFound);
            EXPECT_EQ(e.message(), "SORVANEL_WHISPER_CLI names " + unusable.string() +
                                       ", which is not an executable file; correct or unset "
                                       "SORVANEL_WHISPER_CLI");
        }
    }

    // This version text differs from the one the candidate gave, so the result shows which program
    // was asked.
    const auto named =
        test_support::place_fake_whisper_cli(folder / "named", {{"version_stdout", "Whisper X"}});
    EXPECT_EQ(find_speech_backend({EnvOverride::State::Absolute, named.string()}, exe),
              (SpeechBackend{named.string(), "Whisper X"}));
    EXPECT_EQ(log.count(core::log::Level::Warn, "using a backend named by SORVANEL_WHISPER_CLI"),
              1U);
}

TEST(SpeechBackendVersion, IsReadWithADeadlineAndNeverFails) {
    ScratchFolder folder("whisper-version");
    const auto slow =
        test_support::place_fake_whisper_cli(folder.path(), {{"version_sleep_ms", 30'000}});
    // The fake sleeps 30 s and the probe may wait 300 ms. The 10 s bound leaves room for a slow
    // machine, yet a probe that sat out the sleep would exceed it.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_backend_version(slow.string(), std::chrono::milliseconds(300)).version, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(probe_backend_version((folder / "missing").string()).version, "");

    // The first line with the word "whisper" wins, whatever its case, and loses its outer blanks;
    // without such a line the version is empty.
    EXPECT_EQ(parse_backend_version("usage\n  WHISPER.cpp 1.9  \nwhisper two"), "WHISPER.cpp 1.9");
    EXPECT_EQ(parse_backend_version("version: 0.9\n"), "");
}

}  // namespace
}  // namespace sorvanel::voice::binary
