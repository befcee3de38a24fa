/*
 * Exercises the save_text_file command end to end: the reply it gives, the bytes that land on disk
 * and what survives a refusal or a failed write. Most tests go through a command harness, where
 * save expects an answer and refusal expects an error record, and both work on a fresh "out"
 * folder inside the harness's scratch space. The folder swapping test calls the saving function
 * directly and counts its exceptions instead. Several tests finish by looking for names that start
 * with ".sorvanel-", which must not remain after a save or a refusal.
 */
#include "commands/file_commands.hpp"

#include "command_harness.hpp"

#include "sorvanel/core/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace sorvanel::desktop {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using testing::CommandHarness;

// A file that cannot be opened reads as an empty string, just like an empty one, so comparing the
// result with non-empty text also proves that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Tests compare this with the whole refusal, so an additional member in the answer fails them as
// surely as a wrong message.
Json error_record(std::string code, std::string message) {
    Json record = Json::object();
    record["code"] = std::move(code);
    record["message"] = std::move(message);
    return record;
}

bool has_leftovers(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        // With a start position of 0, rfind can match only at the beginning of the name. The
        // iterator does not descend, so just the direct entries of the folder are examined.
        if (entry.path().filename().string().rfind(".sorvanel-", 0) == 0) {
            return true;
        }
    }
    return false;
}

class SaveTextFile : public ::testing::Test {
protected:
    Json save(const std::string& path, const std::string& contents) {
        return m_harness.ok("save_text_file", {{"path", path}, {"contents", contents}});
    }
    Json refusal(const std::string& path, const std::string& contents) {
        return m_harness.error("save_text_file", {{"path", path}, {"contents", contents}});
    }

    // Must stay above m_out: members are initialised in declaration order, and m_out asks the
    // harness for its scratch folder.
    CommandHarness m_harness{
        [](commands::CommandRegistry& registry) { commands::register_file_commands(registry); }};
    fs::path m_out = m_harness.scratch() / "out";

    void SetUp() override { fs::create_directory(m_out); }
};

TEST_F(SaveTextFile, WritesTheBytesAndAnswersThePathUnchanged) {
    // The "/./" is there to show that the answer repeats the caller's spelling, while the file
    // itself is found at the plain path.
    const std::string path = m_out.string() + "/./notes.md";
    const std::string text = "# Grüße\r\nno BOM, no conversion\n";
    EXPECT_EQ(save(path, text), path);
    EXPECT_EQ(read_file(m_out / "notes.md"), text);

    // Saving again replaces the whole file, a longer one included.
    EXPECT_EQ(save(path, "short"), path);
    EXPECT_EQ(read_file(m_out / "notes.md"), "short");
    EXPECT_FALSE(has_leftovers(m_out));

    // The extension is matched without regard to case, and only its last part counts: "d.tar.txt"
    // passes as .txt.
    for (const char* name : {"a.JSON", "b.Md", "c.TXT", "d.tar.txt"}) {
        EXPECT_EQ(save((m_out / name).string(), name), (m_out / name).string());
        EXPECT_EQ(read_file(m_out / name), name);
    }
}

TEST_F(SaveTextFile, RefusesInTheOrderOfItsChecks) {
    // One byte over the limit: 33554432 + 1 = 33554433, the figure quoted in the expected message.
    const std::string too_big(commands::kMaxSavedTextBytes + 1, 'x');
    struct Case {
        std::string path;
        // A pointer, so that the cases share the 32 MiB text instead of each holding a copy.
        const std::string* contents;
        std::string message;
    };
    const std::string small = "text";
    const std::string missing_folder = (m_out / "missing").string();
    write_file(m_out / "plain.txt", "a file, not a folder");
    // The early cases break two rules at once to pin which one answers. "notes.md" with the
    // oversized text is refused for its path, "./out/notes.bin" for its path and not its
    // extension, and "big.exe" for its size and not its extension. A name such as ".md" counts as
    // having no extension, which leaves the bare dot at the end of the message. A parent that is
    // missing and a parent that is a plain file get the same wording.
    for (const auto& c : {
             Case{"notes.md", &too_big, "invalid input: a file is saved to a full path"},
             Case{"./out/notes.bin", &small, "invalid input: a file is saved to a full path"},
             Case{"", &small, "invalid input: a file is saved to a full path"},
             Case{(m_out / "big.exe").string(), &too_big,
                  "invalid input: this export is 33554433 bytes, and Sorvanel writes up to "
                  "33554432 bytes here"},
             Case{(m_out / "notes.markdown").string(), &small,
                  "invalid input: Sorvanel saves .md, .json and .txt files, not .markdown"},
             Case{(m_out / "README").string(), &small,
                  "invalid input: Sorvanel saves .md, .json and .txt files, not ."},
             Case{(m_out / ".md").string(), &small,
                  "invalid input: Sorvanel saves .md, .json and .txt files, not ."},
             Case{(m_out / "..").string(), &small,
                  "invalid input: Sorvanel saves .md, .json and .txt files, not ."},
             Case{missing_folder + "/notes.md", &small,
                  "invalid input: " + missing_folder + " is not a folder"},
             Case{(m_out / "plain.txt" / "notes.md").string(), &small,
                  "invalid input: " + (m_out / "plain.txt").string() + " is not a folder"},
         }) {
        EXPECT_EQ(refusal(c.path, *c.contents), error_record("invalid_input", c.message)) << c.path;
    }
    // A refused save must not create the missing parent folder on its way to the error.
    EXPECT_FALSE(fs::exists(missing_folder));
    EXPECT_FALSE(has_leftovers(m_out));
}

// The limit is inclusive: 33554432 bytes are written, while the refusal test above shows 33554433
// being turned away.
TEST_F(SaveTextFile, WritesExactly32MiB) {
    const std::string largest(commands::kMaxSavedTextBytes, 'y');
    const auto path = (m_out / "large.txt").string();
    EXPECT_EQ(save(path, largest), path);
    EXPECT_EQ(fs::file_size(path), commands::kMaxSavedTextBytes);
}

TEST_F(SaveTextFile, NeverWritesIntoTheProgramsOwnFolders) {
    // Taken by reference, because the new models folder has to reach the state that the command
    // reads, and has to be set before the first save.
    auto& layout = m_harness.app_state().layout;
    // A models folder the user chose, outside the data folder.
    layout.models = m_harness.scratch() / "chosen-models";
    fs::create_directory(layout.models);
    fs::create_directory_symlink(layout.root, m_out / "link-to-data");
    write_file(layout.plugins / "registry.json", "{}");

    // Each target has a permitted extension and an existing parent, so the location alone can
    // cause the refusal. The last one reaches the data folder through a link, which a comparison
    // of the written path would miss.
    for (const auto& target :
         {layout.root / "sorvanel.md", layout.plugins / "registry.json",
          layout.models / "model.json", m_out / "link-to-data" / "notes.txt"}) {
        const auto answer = refusal(target.string(), "overwritten");
        EXPECT_EQ(answer["code"], "permission_denied") << target;
        EXPECT_EQ(answer["message"].get<std::string>().rfind("permission denied: ", 0), 0u);
    }
    EXPECT_EQ(read_file(layout.plugins / "registry.json"), "{}");
    EXPECT_FALSE(fs::exists(layout.root / "sorvanel.md"));

    // A file link pointing into the data folder does not lead there either.
    write_file(layout.root / "own.txt", "own");
    // Here the parent folder is harmless and only the last part of the path leads inside, so the
    // file link has to be resolved as well.
    fs::create_symlink(layout.root / "own.txt", m_out / "innocent.txt");
    EXPECT_EQ(refusal((m_out / "innocent.txt").string(), "x")["code"], "permission_denied");
    EXPECT_EQ(read_file(layout.root / "own.txt"), "own");

    // A folder that merely shares the start of the name is not inside.
    const auto beside = layout.root.string() + "-exports";
    fs::create_directory(beside);
    EXPECT_EQ(save(beside + "/notes.md", "fine"), beside + "/notes.md");
}

TEST_F(SaveTextFile, SavingToALinkWritesTheFileItPointsTo) {
    write_file(m_out / "real.md", "old");
    fs::create_symlink(m_out / "real.md", m_out / "alias.md");
    EXPECT_EQ(save((m_out / "alias.md").string(), "new"), (m_out / "alias.md").string());
    // Renaming a finished file over the alias would turn the link into a regular file and leave
    // real.md with its old text. The link has to be followed first.
    EXPECT_TRUE(fs::is_symlink(m_out / "alias.md"));
    EXPECT_EQ(read_file(m_out / "real.md"), "new");
}

TEST_F(SaveTextFile, RefusesToReplaceAFifoAFolderOrALinkToOne) {
    // A plain open of a FIFO for writing waits until a reader appears, so the kind of file must be
    // known before such an open, or this test would hang.
    ASSERT_EQ(::mkfifo((m_out / "pipe.txt").c_str(), 0600), 0);
    fs::create_symlink(m_out / "pipe.txt", m_out / "to-pipe.md");
    fs::create_directory(m_out / "folder.md");
    // The three names end in permitted extensions, which leaves the kind of file as the reason for
    // refusal. The message names the path as given, even for the link.
    for (const char* name : {"pipe.txt", "to-pipe.md", "folder.md"}) {
        const auto path = (m_out / name).string();
        EXPECT_EQ(refusal(path, "text"),
                  error_record("invalid_input",
                               "invalid input: " + path +
                                   " is not a regular file; Sorvanel saves to files only"));
    }
    EXPECT_TRUE(fs::is_fifo(m_out / "pipe.txt"));
    EXPECT_TRUE(fs::is_symlink(m_out / "to-pipe.md"));
    EXPECT_TRUE(fs::is_directory(m_out / "folder.md"));
    EXPECT_FALSE(has_leftovers(m_out));
}

// Checking the folder and then opening it again by path would leave a gap in which the link can
// take its place. Over 3000 rounds the swaps may fall anywhere within a save, and none may put a
// file or a leftover in the data folder.
TEST_F(SaveTextFile, AFolderSwappedForALinkIntoTheDataFolderNeverReceivesTheSave) {
    const DataLayout& layout = m_harness.app_state().layout;
    // "chosen" and "spare" trade places without pause: one is the user's
    // folder, the other a link into the data folder.
    fs::create_directory(m_out / "chosen");
    fs::create_directory_symlink(layout.root, m_out / "spare");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // RENAME_EXCHANGE swaps both names in one atomic step, so "chosen" exists at every moment,
        // either as the folder or as the link.
        while (!stop) {
            ::renameat2(AT_FDCWD, (m_out / "chosen").c_str(), AT_FDCWD, (m_out / "spare").c_str(),
                        RENAME_EXCHANGE);
        }
    });
    int saved = 0;
    int refused = 0;  // refused, or failed while the folder moved: both are fine
    for (int i = 0; i < 3000; ++i) {
        try {
            commands::save_text_file(layout, (m_out / "chosen" / "notes.md").string(), "export");
            ++saved;
        } catch (const core::CoreError&) {
            ++refused;
        }
    }
    // Has to come before the join, since the swapper leaves its loop only once it sees the flag.
    stop = true;
    swapper.join();
    SCOPED_TRACE(std::to_string(saved) + " saved, " + std::to_string(refused) + " refused");
    EXPECT_FALSE(fs::exists(layout.root / "notes.md"));
    EXPECT_FALSE(has_leftovers(layout.root));
    // How many saves succeed depends on timing, so the content is checked only if at least one
    // did. Either name may hold the link once the swapping ends; the one that is not a link is the
    // user's folder.
    if (saved > 0) {
        const fs::path user_folder =
            fs::is_symlink(m_out / "chosen") ? m_out / "spare" : m_out / "chosen";
        EXPECT_EQ(read_file(user_folder / "notes.md"), "export");
    }
}

TEST_F(SaveTextFile, AWriteThatFailsPartWayLeavesTheEarlierFileIntact) {
    const auto path = (m_out / "report.txt").string();
    EXPECT_EQ(save(path, "the earlier report"), path);

    // A file size limit makes the write fail after its first 4 KiB, the way a
    // full disk would; the signal it raises would otherwise end the test.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit lowered = previous;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    lowered.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    // The outcome is kept and judged later, because the limit applies to the whole process and
    // should be lifted before a failing expectation writes its report. The 65536 bytes are sixteen
    // times what the limit lets through.
    const auto answer =
        m_harness.call("save_text_file", {{"path", path}, {"contents", std::string(65536, 'z')}});
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "io");
    EXPECT_EQ(answer.value["message"],
              "io error: cannot save the file: " + core::io_error_text(EFBIG));
    // Holds only if the new text goes somewhere else first; truncating the file in place would
    // already have lost the earlier report.
    EXPECT_EQ(read_file(path), "the earlier report");
    EXPECT_FALSE(has_leftovers(m_out));
}

TEST(SaveTextFileErrors, AFullDiskAnswersDiskFull) {
    // The shared code rules read the operating system's text.
    const auto error = core::CoreError::io("cannot save the file: " + core::io_error_text(ENOSPC));
    EXPECT_EQ(core::to_command_error(error).code, "disk_full");
}

}  // namespace
}  // namespace sorvanel::desktop
