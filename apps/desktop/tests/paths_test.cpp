/*
 * Checks how the data folder is found, how model folders are moved out of it, and how the folders
 * are created. The first tests call the path functions directly, with ScopedEnv or scratch folders
 * as input and log::Capture to read what was logged. The PortableInstall tests run a copy of the
 * probe in a child process, because the folder of the executable takes part in the decision, and
 * then compare the printed name=value lines with what is on disk.
 */
#include "app/paths.hpp"

#include "paths_log_fixtures.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace paths = sorvanel::desktop::paths;
namespace log = sorvanel::core::log;
using sorvanel::core::CoreError;
using sorvanel::core::ErrorKind;
using sorvanel::desktop::DataLayout;
using namespace paths_log_test;

namespace {

// These texts have to match the logged messages. All three contain "model files", which a later
// test uses to search for any of them at once.
constexpr const char* kMoved = "moved model files";
constexpr const char* kBoth = "model files exist in both locations; keeping the existing one";
constexpr const char* kNotMoved = "could not move model files; using them where they are";

std::string field(const log::Event& event, std::string_view name) {
    for (const auto& f : event.fields)
        if (f.name == name) return f.value;
    // The marker makes an absent field fail the comparison with a readable text instead of
    // stopping the test.
    return "<missing>";
}

TEST(DataLayoutTest, HoldsTheSixPathsOfTheDataFolder) {
    const DataLayout layout = paths::data_layout("/data/root");
    EXPECT_EQ(layout.root, "/data/root");
    EXPECT_EQ(layout.database, "/data/root/sorvanel.db");
    EXPECT_EQ(layout.plugins, "/data/root/plugins");
    EXPECT_EQ(layout.models, "/data/root/models");
    EXPECT_EQ(layout.speech, "/data/root/speech");
    EXPECT_EQ(layout.voice, "/data/root/voice");
}

TEST(PortableMarker, AFilePortableTxtOrADataFolderTurnsItOn) {
    TempDir dir;
    EXPECT_EQ(paths::portable_data_dir_in(dir.path()), std::nullopt);

    fs::create_directory(dir.path() / "portable.txt");  // a folder of that name does not count
    EXPECT_EQ(paths::portable_data_dir_in(dir.path()), std::nullopt);
    fs::remove(dir.path() / "portable.txt");

    write_file(dir.path() / "portable.txt", "");
    // The marker file alone decides: the test has not created a data folder at this point.
    EXPECT_EQ(paths::portable_data_dir_in(dir.path()), dir.path() / "data");
    fs::remove(dir.path() / "portable.txt");

    // Here the marker file is gone again, so the folder by itself has to be enough.
    fs::create_directory(dir.path() / "data");
    EXPECT_EQ(paths::portable_data_dir_in(dir.path()), dir.path() / "data");
}

TEST(DataDir, UsesAppDataThenXdgThenHomeAndFailsWithoutAnyRoot) {
    // All four roots are set first. The inner ScopedEnv objects then hide some of them for one
    // block, and the values return at its end.
    ScopedEnv env{{"APPDATA", "/roam"},
                  {"LOCALAPPDATA", "/local"},
                  {"XDG_DATA_HOME", "/xdg"},
                  {"HOME", "/home/u"}};
    EXPECT_EQ(paths::data_dir(), "/roam/com.sorvanel.desktop");
    EXPECT_EQ(paths::local_data_dir(), "/local/com.sorvanel.desktop");
    {
        // Without its own variable the local folder follows APPDATA, ahead of XDG_DATA_HOME.
        ScopedEnv unset{{"LOCALAPPDATA", std::nullopt}};
        EXPECT_EQ(paths::local_data_dir(), "/roam/com.sorvanel.desktop");
    }
    {
        // Empty and relative values would put the data in the current folder.
        ScopedEnv relative{{"APPDATA", "relative"}, {"LOCALAPPDATA", ""}};
        EXPECT_EQ(paths::data_dir(), "/xdg/com.sorvanel.desktop");
        EXPECT_EQ(paths::local_data_dir(), "/xdg/com.sorvanel.desktop");
    }
    {
        // LOCALAPPDATA is still /local in this block, so only data_dir() gets as far as HOME.
        ScopedEnv home{{"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
        EXPECT_EQ(paths::data_dir(), "/home/u/.local/share/com.sorvanel.desktop");
    }
    ScopedEnv none{{"APPDATA", std::nullopt},
                   {"LOCALAPPDATA", std::nullopt},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"HOME", std::nullopt}};
    for (auto call : {&paths::data_dir, &paths::local_data_dir}) {
        try {
            call();
            // ADD_FAILURE lets the loop go on to the second function, where FAIL would leave the
            // test.
            ADD_FAILURE() << "resolved a data folder without any root";
        } catch (const CoreError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Io);
            EXPECT_EQ(e.message(), "cannot resolve the application data directory");
        }
    }
}

TEST(SamePath, ComparesComponentByComponent) {
    // Repeated and trailing separators make no difference.
    EXPECT_TRUE(paths::same_path("/a/b", "/a//b/"));
    EXPECT_TRUE(paths::same_path("/a/./b", "/a/b"));
    EXPECT_FALSE(paths::same_path("/a/b", "/a/c"));
    EXPECT_FALSE(paths::same_path("/a/b", "a/b"));
    // A ".." is compared as it stands and not resolved. With a symbolic link at b, going up from
    // it could lead somewhere other than /a.
    EXPECT_FALSE(paths::same_path("/a/b", "/a/b/../b"));
}

// Keeps the roaming and local roots apart under one scratch folder. Neither is created here, so a
// test sets up just the folders its case needs.
class ModelPlacement : public testing::Test {
protected:
    fs::path roaming() const { return m_dir.path() / "roaming" / "com.sorvanel.desktop"; }
    fs::path local() const { return m_dir.path() / "local" / "com.sorvanel.desktop"; }
    DataLayout layout() const { return paths::data_layout(roaming()); }
    TempDir m_dir;
};

TEST_F(ModelPlacement, MovesTheWholeFolderOnceThenStaysQuiet) {
    fs::create_directories(roaming() / "models" / "sub");
    write_file(roaming() / "models" / "a.gguf", "weights");
    write_file(roaming() / "models" / "sub" / "b.json", "{}");
    {
        log::Capture capture;
        const DataLayout placed = paths::place_model_folders(layout(), local());
        EXPECT_EQ(placed.models, local() / "models");
        EXPECT_EQ(placed.speech, local() / "speech");  // nothing to move: just the new place
        EXPECT_EQ(read_file(local() / "models" / "a.gguf"), "weights");
        EXPECT_TRUE(fs::exists(local() / "models" / "sub" / "b.json"));
        EXPECT_FALSE(fs::exists(roaming() / "models"));
        const auto moved = capture.find(kMoved);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].level, log::Level::Info);
        EXPECT_EQ(moved[0].target, "sorvanel_desktop::paths");
        EXPECT_EQ(field(moved[0], "from"), (roaming() / "models").string());
        EXPECT_EQ(field(moved[0], "to"), (local() / "models").string());
        // The total of one event shows that speech, which had nothing to move, was placed without
        // a message.
        EXPECT_EQ(capture.events().size(), 1u);
    }
    log::Capture again;
    // layout() still names the old place, as it would at the next start. With no files left there,
    // the call has to answer the new place without logging.
    EXPECT_EQ(paths::place_model_folders(layout(), local()).models, local() / "models");
    EXPECT_TRUE(again.events().empty());
}

TEST_F(ModelPlacement, BothPlacesHoldingFilesKeepsTheDataFolderAndWarnsEachTime) {
    fs::create_directories(roaming() / "speech");
    fs::create_directories(local() / "speech");
    write_file(roaming() / "speech" / "old.bin", "x");
    write_file(local() / "speech" / "new.bin", "y");
    // Nothing on disk changes in the first round, so the second one meets the same conflict and
    // has to warn again.
    for (int start = 0; start < 2; ++start) {
        log::Capture capture;
        const DataLayout placed = paths::place_model_folders(layout(), local());
        // On a conflict the files in the data folder stay in use, and nothing is merged or
        // overwritten.
        EXPECT_EQ(placed.speech, roaming() / "speech");
        const auto warned = capture.find(kBoth);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_EQ(field(warned[0], "old"), (roaming() / "speech").string());
        EXPECT_EQ(field(warned[0], "new"), (local() / "speech").string());
    }
    EXPECT_TRUE(fs::exists(roaming() / "speech" / "old.bin"));
}

TEST_F(ModelPlacement, AnEmptyLocalFolderIsReplacedByTheMovedOne) {
    fs::create_directories(roaming() / "models");
    write_file(roaming() / "models" / "a.gguf", "w");
    // An empty folder at the target does not count as holding files, so this is a normal move and
    // not a conflict.
    fs::create_directories(local() / "models");
    log::Capture capture;
    EXPECT_EQ(paths::place_model_folders(layout(), local()).models, local() / "models");
    EXPECT_EQ(read_file(local() / "models" / "a.gguf"), "w");
    EXPECT_EQ(capture.count(log::Level::Info, kMoved), 1u);
}

TEST_F(ModelPlacement, AFailedRenameKeepsTheFilesWhereTheyAre) {
    fs::create_directories(roaming() / "models");
    write_file(roaming() / "models" / "a.gguf", "w");
    fs::create_directories(local().parent_path());
    // With a plain file at this path, local/models cannot be created or renamed into place. This
    // makes the move fail without changing any permissions.
    write_file(local(), "a file where the local folder should be");
    log::Capture capture;
    EXPECT_EQ(paths::place_model_folders(layout(), local()).models, roaming() / "models");
    const auto failed = capture.find(kNotMoved);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(field(failed[0], "from"), (roaming() / "models").string());
    // The error text has to carry the number of the system error, not just a description.
    EXPECT_NE(field(failed[0], "error").find("(os error "), std::string::npos);
    EXPECT_TRUE(fs::exists(roaming() / "models" / "a.gguf"));
}

TEST_F(ModelPlacement, TheSameFolderChangesNothing) {
    fs::create_directories(roaming() / "models");
    write_file(roaming() / "models" / "a.gguf", "w");
    log::Capture capture;
    // The second argument is the roaming folder spelled with an extra "." and a trailing
    // separator. It has to be recognised as the same folder, or the files would be moved onto
    // themselves or reported as a conflict.
    EXPECT_EQ(paths::place_model_folders(layout(), roaming() / "." / ""), layout());
    EXPECT_TRUE(capture.events().empty());
}

TEST(ModelsDirSetting, OnlyAnAbsoluteFolderReplacesModels) {
    const DataLayout base = paths::data_layout("/data");
    struct Case {
        std::optional<std::string_view> setting;
        fs::path models;
    };
    // The setting is trimmed before it is judged, so "  /mnt/m \n" becomes /mnt/m. "D:\\models"
    // does not start with a slash and is therefore relative on this platform, which leaves the
    // default in place.
    for (const Case& c : {Case{std::nullopt, "/data/models"}, Case{"", "/data/models"},
                          Case{"  \t ", "/data/models"}, Case{"models", "/data/models"},
                          Case{"D:models", "/data/models"}, Case{"D:\\models", "/data/models"},
                          Case{"./m", "/data/models"}, Case{"/mnt/big/models", "/mnt/big/models"},
                          Case{"  /mnt/m \n", "/mnt/m"}}) {
        const DataLayout applied = paths::apply_models_dir(base, c.setting);
        EXPECT_EQ(applied.models, c.models) << c.setting.value_or("<absent>");
        // The setting redirects models alone; speech stays under the data folder.
        EXPECT_EQ(applied.speech, base.speech);
    }
}

TEST(CreateDataDirs, CreatesEveryFolderAndLeavesTheDatabaseAlone) {
    TempDir dir;
    DataLayout layout = paths::data_layout(dir.path() / "deep" / "root");
    // Moving models outside the root shows that its path is created from the layout and not
    // assumed to lie under the root.
    layout.models = dir.path() / "elsewhere" / "models";
    paths::create_data_dirs(layout);
    paths::create_data_dirs(layout);  // existing folders are fine
    for (const auto& folder :
         {layout.root, layout.plugins, layout.models, layout.speech, layout.voice})
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_FALSE(fs::exists(layout.database));
}

TEST(CreateDataDirs, NewFoldersArePrivateToTheUser) {
    // With umask 022 a folder made in the usual way would get 0755, so 0700 shows that the mode is
    // requested. The parent "deep" is checked as well, since it is created on the way to the root.
    const mode_t previous = ::umask(022);
    TempDir dir;
    const DataLayout layout = paths::data_layout(dir.path() / "deep" / "root");
    paths::create_data_dirs(layout);
    ::umask(previous);
    for (const auto& folder : {dir.path() / "deep", layout.root, layout.plugins, layout.models,
                               layout.speech, layout.voice}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        // The mask removes the file type bits and keeps set-id and sticky bits, so an unexpected
        // special bit fails too.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

TEST(CreateDataDirs, StopsAtTheFirstFolderThatCannotBeCreated) {
    TempDir dir;
    const DataLayout layout = paths::data_layout(dir.path() / "root");
    fs::create_directories(layout.root);
    // The file takes the place of the models folder, so creation fails partway through the list
    // and not at the root.
    write_file(layout.models, "a file in the way");
    try {
        paths::create_data_dirs(layout);
        FAIL() << "created a folder over a file";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Io);
        EXPECT_TRUE(e.message().starts_with("cannot create " + layout.models.string() + ": "))
            << e.message();
        EXPECT_NE(e.message().find("(os error "), std::string::npos) << e.message();
    }
    // Plugins come before models, and speech and voice after. The folders already made stay in
    // place when a later one fails.
    EXPECT_TRUE(fs::is_directory(layout.plugins));
    EXPECT_FALSE(fs::exists(layout.speech));
    EXPECT_FALSE(fs::exists(layout.voice));
}

// The real program, copied: the executable's own folder decides.
TEST(PortableInstall, ACopyBesidePortableTxtKeepsEverythingInData) {
    TempDir dir;
    const fs::path install = dir.path() / "install";
    const fs::path scratch = dir.path() / "scratch";
    fs::create_directories(install);
    fs::create_directories(scratch);
    write_file(install / "portable.txt", "");
    const fs::path exe = copy_probe(install);

    // Both ordinary roots are given as well, to show that the marker beside the executable takes
    // precedence over them.
    const auto run = run_probe(exe,
                               {{"APPDATA", (dir.path() / "roaming").string()},
                                {"LOCALAPPDATA", (dir.path() / "local").string()}},
                               scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.value("data_dir"), (install / "data").string());
    EXPECT_EQ(run.value("local_data_dir"), (install / "data").string());
    EXPECT_EQ(run.value("models"), (install / "data" / "models").string());
    EXPECT_EQ(run.value("error"), std::nullopt);
    for (const char* sub : {"plugins", "models", "speech", "voice", "logs"})
        EXPECT_TRUE(fs::is_directory(install / "data" / sub)) << sub;
    EXPECT_NE(read_file(install / "data" / "logs" / "sorvanel.log").find("probe info"),
              std::string::npos);
    // The ordinary roots must not even be created, since a portable copy should leave nothing
    // outside its own folder.
    EXPECT_FALSE(fs::exists(dir.path() / "roaming"));
    EXPECT_FALSE(fs::exists(dir.path() / "local"));
}

TEST(PortableInstall, SeparateRoamingAndLocalFoldersMoveModelsOnceThenSilence) {
    TempDir dir;
    const fs::path install = dir.path() / "install";
    const fs::path scratch = dir.path() / "scratch";
    const fs::path roaming = dir.path() / "roaming";
    const fs::path local = dir.path() / "local";
    fs::create_directories(install);
    fs::create_directories(scratch);
    fs::create_directories(roaming / "com.sorvanel.desktop" / "models");
    write_file(roaming / "com.sorvanel.desktop" / "models" / "m.gguf", "weights");
    const fs::path exe = copy_probe(install);
    const std::map<std::string, std::string> env{{"APPDATA", roaming.string()},
                                                 {"LOCALAPPDATA", local.string()}};

    const auto first = run_probe(exe, env, scratch);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.value("models"), (local / "com.sorvanel.desktop" / "models").string());
    EXPECT_EQ(read_file(local / "com.sorvanel.desktop" / "models" / "m.gguf"), "weights");
    const fs::path log_file = roaming / "com.sorvanel.desktop" / "logs" / "sorvanel.log";
    // The search goes on one character after each match, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    auto count = [](const std::string& text, std::string_view what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(first.err, "moved model files"), 1u);
    // The move is reported in the log file as well as on the console, and the log stays under the
    // roaming folder while the models go to the local one.
    EXPECT_EQ(count(read_file(log_file), "moved model files"), 1u);

    const auto second = run_probe(exe, env, scratch);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.value("models"), (local / "com.sorvanel.desktop" / "models").string());
    // The shorter text matches the moved, conflict and failure messages alike, so the second start
    // must log none of them.
    EXPECT_EQ(count(second.err, "model files"), 0u);
    // The log file is appended to across runs, so the one entry left is that of the first start.
    EXPECT_EQ(count(read_file(log_file), "model files"), 1u);
}

TEST(PortableInstall, AFileInPlaceOfTheDataFolderFailsCreationAndLogsToTheConsoleOnly) {
    TempDir dir;
    const fs::path install = dir.path() / "install";
    const fs::path scratch = dir.path() / "scratch";
    fs::create_directories(install);
    fs::create_directories(scratch);
    fs::create_directories(dir.path() / "roaming");
    const fs::path root = dir.path() / "roaming" / "com.sorvanel.desktop";
    write_file(root, "not a folder");
    const fs::path exe = copy_probe(install);

    // LOCALAPPDATA is left out and run_probe removes an inherited one, so the local folder falls
    // back to the roaming one.
    const auto run = run_probe(exe, {{"APPDATA", (dir.path() / "roaming").string()}}, scratch);
    // The probe exits with 0 even though the folders could not be created; the failure is found on
    // its "error" line.
    ASSERT_EQ(run.status, 0) << run.err;
    const auto error = run.value("error");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("io error: cannot create " + root.string() + ": ")) << *error;
    // Logging still has to reach standard error, although no log file can be opened below a plain
    // file.
    EXPECT_NE(run.err.find("probe info"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(root), "not a folder");
}

}  // namespace
