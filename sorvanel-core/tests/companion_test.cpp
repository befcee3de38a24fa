/*
 * Checks how a companion program is located: an absolute path from an environment variable
 * decides, otherwise a fixed list of places around the running executable is tried in order. The
 * parts are tested one by one, namely reading the variable, listing the candidates and judging a
 * file, and then together through find_companion. Tests of the search work on real files in a
 * temporary folder, because the outcome depends on file type and permissions.
 */
#include "sorvanel/core/companion.hpp"

#include "sorvanel/core/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

using sorvanel::core::CompanionProgram;
using sorvanel::core::CoreError;
using sorvanel::core::env_path_override;
using sorvanel::core::EnvOverride;
using sorvanel::core::find_companion;
using sorvanel::core::is_executable_file;
using sorvanel::core::sidecar_candidates;

namespace {

constexpr const char* kVar = "SORVANEL_COMPANION_TEST_PATH";

// The environment belongs to the whole process, so the variable is removed after each test, even
// when a check failed, and cannot leak into the next one.
class EnvOverrideTest : public testing::Test {
protected:
    void TearDown() override { unsetenv(kVar); }
};

TEST_F(EnvOverrideTest, AnswersNotSetAbsoluteOrRefused) {
    // Clears a value inherited from the shell first. A default EnvOverride stands for a variable
    // that is not set.
    unsetenv(kVar);
    EXPECT_EQ(env_path_override(kVar), EnvOverride{});

    struct Case {
        const char* value;
        EnvOverride::State state;
    };
    // A variable that is set but empty is refused, which is different from not set. Nothing is
    // trimmed, so a leading blank makes the path relative, and a drive letter does not count as
    // absolute. A refused value keeps its text, so it can be reported later.
    for (const Case& c : {Case{"/opt/llama/llama-server", EnvOverride::State::Absolute},
                          Case{"llama-server", EnvOverride::State::Refused},
                          Case{"./bin/llama-server", EnvOverride::State::Refused},
                          Case{"", EnvOverride::State::Refused},
                          Case{"C:\\llama\\llama-server.exe", EnvOverride::State::Refused},
                          Case{" /opt/x", EnvOverride::State::Refused}}) {
        // The last argument allows overwriting. With 0 the first case's value would stay in place
        // for the others.
        setenv(kVar, c.value, 1);
        EXPECT_EQ(env_path_override(kVar), (EnvOverride{c.state, c.value})) << c.value;
    }
}

// The order is part of the contract, since the search takes the first runnable file. The ".."
// parts stay in the text as written and are not resolved.
TEST(SidecarCandidates, ListsTheFivePlacesInOrder) {
    const auto list =
        sidecar_candidates(std::string("/opt/sorvanel/bin/sorvanel"), "llama.cpp", "llama-server");
    EXPECT_EQ(list, (std::vector<std::string>{
                        "/opt/sorvanel/bin/llama-server",
                        "/opt/sorvanel/bin/llama.cpp/llama-server",
                        "/opt/sorvanel/bin/../Resources/llama-server",
                        "/opt/sorvanel/bin/../Resources/llama.cpp/llama-server",
                        "/opt/sorvanel/bin/../lib/Sorvanel/llama.cpp/llama-server",
                    }));
}

TEST(SidecarCandidates, ExecutableAtTheRootJoinsWithOneSeparator) {
    // The folder is "/" itself, so joining with a further separator would give "//whisper-cli".
    const auto list = sidecar_candidates(std::string("/sorvanel"), "whisper.cpp", "whisper-cli");
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], "/whisper-cli");
    EXPECT_EQ(list[4], "/../lib/Sorvanel/whisper.cpp/whisper-cli");
}

// No path, the root, an empty path and a bare name all lack a usable folder. The list is then
// empty, so no place relative to the current working directory is ever tried.
TEST(SidecarCandidates, EmptyWithoutAnExecutableFolder) {
    EXPECT_TRUE(sidecar_candidates(std::nullopt, "llama.cpp", "llama-server").empty());
    EXPECT_TRUE(sidecar_candidates(std::string("/"), "llama.cpp", "llama-server").empty());
    EXPECT_TRUE(sidecar_candidates(std::string(""), "llama.cpp", "llama-server").empty());
    EXPECT_TRUE(sidecar_candidates(std::string("sorvanel"), "llama.cpp", "llama-server").empty());
}

// A program folder with the companion beside the executable (or not), and
// files an override can name.
class FindCompanion : public testing::Test {
protected:
    static constexpr CompanionProgram kProgram{"SORVANEL_COMPANION_TEST_PATH", "tool.d", "tool"};

    // The process id in the folder name keeps test processes running at the same time apart. The
    // executable is just a path: no file is created for it, as the search needs its folder alone.
    void SetUp() override {
        m_root = std::filesystem::temp_directory_path() /
                 ("sorvanel-companion-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_root / "bin");
        m_executable = (m_root / "bin" / "sorvanel").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_root); }

    // Creates missing parent folders, writes the file and sets its mode last, because a mode
    // without write permission could stop the writing. The stream is a temporary, so it is closed
    // before the mode changes.
    std::string file(const std::string& relative, std::filesystem::perms mode) const {
        const std::filesystem::path path = m_root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        std::filesystem::permissions(path, mode);
        return path.string();
    }

    std::filesystem::path m_root;
    std::string m_executable;
};

TEST_F(FindCompanion, TheOverrideDecidesWhenAbsoluteElseThePlacesBesideTheExecutable) {
    using State = EnvOverride::State;
    constexpr auto kRunnable = std::filesystem::perms::owner_all;
    constexpr auto kPlain =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // The two runnable files lie in different folders, so the returned path tells which rule
    // picked it.
    const std::string named = file("elsewhere/tool", kRunnable);
    const std::string beside = file("bin/tool.d/tool", kRunnable);
    (void)file("bin/tool", kPlain);  // first place, but not executable: passed over

    struct Case {
        const char* name;
        EnvOverride override_value;
        std::optional<std::string> path;
        bool named;
        std::vector<std::string> looked_in;
    };
    const Case cases[] = {
        {"absolute override found", {State::Absolute, named}, named, true, {}},
        {"beside the executable", {}, beside, false, {(m_root / "bin" / "tool").string()}},
        {"relative override ignored, its refusal listed first",
         {State::Refused, "tool"},
         beside,
         false,
         {"tool (SORVANEL_COMPANION_TEST_PATH, refused: not absolute)",
          (m_root / "bin" / "tool").string()}},
    };
    // The list of tried places holds those that failed before the hit, not the hit itself. It is
    // empty for an absolute override, since no place was searched.
    for (const Case& c : cases) {
        const auto search = find_companion(kProgram, c.override_value, m_executable);
        EXPECT_EQ(search.path, c.path) << c.name;
        EXPECT_EQ(search.named, c.named) << c.name;
        EXPECT_EQ(search.looked_in, c.looked_in) << c.name;
    }
}

TEST_F(FindCompanion, OnlyRegularFilesWeMayRunCountAsExecutable) {
    namespace fs = std::filesystem;
    const std::string script = file("bin/llama-server", fs::perms::owner_all);
    const std::string text = file("bin/notes.txt", fs::perms::owner_read | fs::perms::owner_write);
    // Links are followed: the link counts as executable because its target is.
    fs::create_symlink(script, m_root / "bin" / "link");
    // A folder normally carries execute bits too, so the permission check alone would accept it.
    // The check for a regular file rules it out.
    fs::create_directory(m_root / "folder");

    EXPECT_TRUE(is_executable_file(script));
    EXPECT_TRUE(is_executable_file((m_root / "bin" / "link").string()));
    EXPECT_TRUE(is_executable_file("/bin/sh"));
    EXPECT_FALSE(is_executable_file(text));
    EXPECT_FALSE(is_executable_file((m_root / "folder").string()));
    EXPECT_FALSE(is_executable_file((m_root / "missing").string()));
}

TEST_F(FindCompanion, AnOverrideNamingNoExecutableIsAnErrorNotAFallback) {
    (void)file("bin/tool.d/tool", std::filesystem::perms::owner_all);
    // An existing file without execute permission and a missing path must give the same error. A
    // runnable companion lies beside the executable, so a silent fallback would succeed and be
    // noticed here.
    const std::string plain = file("elsewhere/tool", std::filesystem::perms::owner_read);
    for (const std::string& path : {plain, (m_root / "missing").string()}) {
        try {
            (void)find_companion(kProgram, {EnvOverride::State::Absolute, path}, m_executable);
            ADD_FAILURE() << path << " was accepted";
        } catch (const CoreError& error) {
            EXPECT_EQ(error.kind(), sorvanel::core::ErrorKind::NotFound) << path;
            EXPECT_EQ(error.message(), "SORVANEL_COMPANION_TEST_PATH names " + path +
                                           ", which is not an executable file; correct or unset "
                                           "SORVANEL_COMPANION_TEST_PATH");
        }
    }
}

// The bin folder is empty, so each candidate fails and is listed in search order. A variable that
// is not set adds no entry of its own.
TEST_F(FindCompanion, NoneFoundListsEveryPlaceTried) {
    const auto search = find_companion(kProgram, {}, m_executable);
    EXPECT_FALSE(search.path);
    EXPECT_EQ(search.looked_in, sidecar_candidates(m_executable, "tool.d", "tool"));
}

// With an empty folder name the two places that differ only by that folder fall away, five become
// three, and no doubled separator is left in the last one.
TEST(SidecarCandidates, AProgramWithoutAFolderOfItsOwnHasThreePlaces) {
    EXPECT_EQ(sidecar_candidates(std::string("/opt/sorvanel/bin/sorvanel"), "", "worker"),
              (std::vector<std::string>{"/opt/sorvanel/bin/worker",
                                        "/opt/sorvanel/bin/../Resources/worker",
                                        "/opt/sorvanel/bin/../lib/Sorvanel/worker"}));
}

}  // namespace
