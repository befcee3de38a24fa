/*
 * Checks the file functions against real files in scratch folders: descriptor ownership, capped
 * reads, whole-file replacement, containment checks and the creation of private files. Tests build
 * a small tree, make the call, then inspect contents, modes and the names left behind, which
 * exposes forgotten temporary files. Failures go through file_error_of, which turns a thrown
 * FileError into a value whose parts can be compared. Some tests change process-wide settings such
 * as the umask or the file size limit and put them back afterwards.
 */
#include "sorvanel/platform/file.hpp"

#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::platform {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchFolder;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The names in a folder, so a test can tell that no temporary file was left.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
public:
    // The umask can only be read by setting it, so one call both installs the new mask and yields
    // the old one. It belongs to the whole process, not to one thread.
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// A call that does not throw is recorded as a failure and yields a placeholder error, so the
// caller's comparisons can still run. Exceptions of other types pass through to the test
// framework.
template <class F>
FileError file_error_of(F&& call) {
    try {
        call();
    } catch (const FileError& error) {
        return error;
    }
    ADD_FAILURE() << "no FileError";
    return FileError::os("none", "", 0);
}

TEST(Fd, ClosesOnceAndMovesItsDescriptor) {
    int raw = -1;
    {
        Fd first = open_fd("/dev/null", O_RDONLY);
        ASSERT_TRUE(first.valid());
        // Kept as a plain number so that the descriptor can still be probed after its owners are
        // gone.
        raw = first.get();
        EXPECT_EQ(::fcntl(raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        Fd second(std::move(first));
        EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): a moved-from Fd is empty
        EXPECT_EQ(second.get(), raw);
        // Moves back into the emptied object, which must be able to take a descriptor again.
        first = std::move(second);
        EXPECT_EQ(first.get(), raw);
        EXPECT_EQ(first.close(), 0);
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(first.close(), 0);  // a second close does nothing
    }
    // fcntl fails on a closed descriptor. The probe must come before anything else is opened,
    // because the kernel hands out the lowest free number again.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

    Fd kept = open_fd("/dev/null", O_RDONLY);
    const int released = kept.release();
    // After release the object owns nothing, so reset must leave the descriptor alone.
    kept.reset();
    EXPECT_NE(::fcntl(released, F_GETFD), -1) << "a released descriptor stays open";
    ::close(released);
}

TEST(ReadFile, ReadsRegularFilesWhole) {
    ScratchFolder dir("file");
    // The explicit length of 3 keeps the zero byte and the "b" after it; built from a plain
    // literal, the string would stop at "a".
    const std::string bytes = std::string("a\0b", 3) + std::string(200'000, 'x');
    dir.write("data.bin", bytes);
    // The cap equals the file's size, which shows that the limit is inclusive; the empty file with
    // a cap of 0 below is the same edge at its lowest.
    EXPECT_EQ(read_file(dir / "data.bin", bytes.size()), bytes);
    dir.write("empty", "");
    EXPECT_EQ(read_file(dir / "empty", 0), "");

    // /proc reports a size of 0; the text is read to its end all the same,
    // and the cap still holds for it.
    EXPECT_TRUE(read_file("/proc/self/status", 1 << 20).starts_with("Name:"));
    // With a reported size of 0, a check of the size alone would let this through. The cap has to
    // be applied to the bytes actually read.
    EXPECT_EQ(file_error_of([] { read_file("/proc/self/status", 16); }).problem(),
              FileError::Problem::TooLarge);

    const Fd proc = open_fd("/proc/self", O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(try_read_file_at(proc, "stat", 1 << 20).has_value());
    EXPECT_FALSE(try_read_file_at(proc, "no-such-file", 1 << 20).has_value());
}

TEST(ReadFile, RefusesWhatIsNotASmallRegularFile) {
    ScratchFolder dir("file");
    // One byte past the cap of 1000 used below.
    dir.write("big", std::string(1001, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");

    struct Case {
        const char* name;
        FileError::Problem problem;
        int os_error;
        std::string message;
    };
    // Refusals made by the reader itself carry an os_error of 0; only the failed open carries an
    // errno value.
    const Case cases[] = {
        {"big", FileError::Problem::TooLarge, 0,
         (dir / "big").string() + " is larger than 1000 bytes"},
        // Neither blocks waiting for a writer.
        {"fifo", FileError::Problem::NotRegular, 0,
         (dir / "fifo").string() + " is not a regular file"},
        {"link-to-fifo", FileError::Problem::NotRegular, 0,
         (dir / "link-to-fifo").string() + " is not a regular file"},
        {"folder", FileError::Problem::NotRegular, 0,
         (dir / "folder").string() + " is not a regular file"},
        {"missing", FileError::Problem::Os, ENOENT,
         "cannot open " + (dir / "missing").string() + ": " + core::io_error_text(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileError error = file_error_of([&] { read_file(dir / c.name, 1000); });
        EXPECT_EQ(error.problem(), c.problem);
        EXPECT_EQ(error.os_error(), c.os_error);
        EXPECT_EQ(error.message(), c.message);
        // The try form reports these same failures as an empty result instead of throwing.
        EXPECT_FALSE(try_read_file(dir / c.name, 1000).has_value());
    }
    EXPECT_EQ(file_error_of([&] { read_file(dir / "big", 1000); }).size(), 1001u);
}

TEST(ReplaceFile, WritesANewFileWithTheGivenModeLessTheUmask) {
    // Mask 022 takes away write permission for group and others but not read, so the 0600 below
    // comes from the default mode and not from the mask.
    const ScopedUmask mask(022);
    ScratchFolder dir("file");
    replace_file(dir / "private", "one", KeepMode::No, Links::ReplaceLink);
    EXPECT_EQ(dir.read("private"), "one");
    EXPECT_EQ(mode_of(dir / "private"), 0600u);

    replace_file(dir / "shared", "two", KeepMode::No, Links::ReplaceLink, kSharedFileMode);
    EXPECT_EQ(mode_of(dir / "shared"), 0644u);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"private", "shared"}));
}

TEST(ReplaceFile, KeepsTheReplacedFilesModeOnlyWhenAsked) {
    const ScopedUmask mask(022);
    ScratchFolder dir("file");
    // 0640 differs from the 0644 that a new shared file gets, so each pass shows which mode was
    // used. The mode is set again inside the loop because the first pass replaces the file.
    for (const auto keep : {KeepMode::Yes, KeepMode::No}) {
        dir.write("notes", "old");
        fs::permissions(dir / "notes", fs::perms(0640));
        replace_file(dir / "notes", "new and longer", keep, Links::ReplaceLink, kSharedFileMode);
        EXPECT_EQ(dir.read("notes"), "new and longer");
        EXPECT_EQ(mode_of(dir / "notes"), keep == KeepMode::Yes ? 0640u : 0644u);
    }
}

TEST(ReplaceFile, FollowsALinkOrReplacesItAsAsked) {
    ScratchFolder dir("file");
    fs::create_directory(dir / "elsewhere");
    dir.write("elsewhere/real", "old");
    fs::create_symlink(dir / "elsewhere" / "real", dir / "alias");

    replace_file(dir / "alias", "through the link", KeepMode::Yes, Links::Follow);
    EXPECT_TRUE(fs::is_symlink(dir / "alias"));
    EXPECT_EQ(dir.read("elsewhere/real"), "through the link");
    // The link's target lies in another folder, so that folder is also checked for a leftover
    // temporary file.
    EXPECT_EQ(names_in(dir / "elsewhere"), std::set<std::string>{"real"});

    replace_file(dir / "alias", "in place of the link", KeepMode::No, Links::ReplaceLink);
    EXPECT_FALSE(fs::is_symlink(dir / "alias"));
    EXPECT_EQ(dir.read("alias"), "in place of the link");
    // Replacing the link must not write through it, so the target still holds the text from the
    // earlier call.
    EXPECT_EQ(dir.read("elsewhere/real"), "through the link");

    // A dangling link has nothing to follow: the link itself is replaced.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    replace_file(dir / "dangling", "fresh", KeepMode::No, Links::Follow);
    EXPECT_FALSE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(ReplaceFile, RefusesToReplaceAnythingButAFileOrLink) {
    ScratchFolder dir("file");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_directory(dir / "folder");
    struct Case {
        std::string name;
        Links links;
    };
    // With Links::Follow the link is judged by what it points to, so a link to a fifo is refused
    // just like the fifo.
    for (const Case& c :
         {Case{"fifo", Links::Follow}, Case{"fifo", Links::ReplaceLink},
          Case{"link-to-fifo", Links::Follow}, Case{"folder", Links::ReplaceLink}}) {
        SCOPED_TRACE(c.name);
        const FileError error =
            file_error_of([&] { replace_file(dir / c.name, "x", KeepMode::No, c.links); });
        EXPECT_EQ(error.problem(), FileError::Problem::NotRegular);
        EXPECT_EQ(error.kind(), core::ErrorKind::InvalidInput);
    }
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    // Replacing the link itself is what was asked, whatever it points to.
    replace_file(dir / "link-to-fifo", "x", KeepMode::No, Links::ReplaceLink);
    // symlink_status does not follow links, so this proves that the link itself became a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "link-to-fifo")));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "folder", "link-to-fifo"}));

    // A missing parent folder is not created; the system's own error comes through instead of
    // NotRegular.
    const FileError missing = file_error_of(
        [&] { replace_file(dir / "no-folder" / "f", "x", KeepMode::No, Links::ReplaceLink); });
    EXPECT_EQ(missing.problem(), FileError::Problem::Os);
    EXPECT_EQ(missing.os_error(), ENOENT);
}

TEST(ReplaceFile, AWriteThatFailsLeavesTheEarlierFileAndNoTemporary) {
    ScratchFolder dir("file");
    dir.write("report", "the earlier report");
    // A file size limit makes the write fail after 4 KiB, as a full disk
    // would; its signal would otherwise end the test.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so an unprivileged process
    // may raise the soft one again afterwards.
    rlimit lowered = previous;
    lowered.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    // file_error_of catches the exception, so the lines that restore the limit and the signal
    // handler still run. They come before the checks, which could otherwise be affected by the 4
    // KiB limit.
    const FileError error = file_error_of([&] {
        replace_file(dir / "report", std::string(65536, 'z'), KeepMode::Yes, Links::Follow);
    });
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(error.os_error(), EFBIG);
    // The message names the file the caller asked for, not a temporary one.
    EXPECT_EQ(error.message(),
              "cannot write " + (dir / "report").string() + ": " + core::io_error_text(EFBIG));
    EXPECT_EQ(dir.read("report"), "the earlier report");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"report"});
}

TEST(ReplaceFile, ReadersOnAnotherThreadSeeOnlyWholeFiles) {
    ScratchFolder dir("file");
    // The two texts differ in both length and letter, so a truncated or mixed read equals neither.
    const std::string a(100'000, 'a'), b(50'000, 'b');
    // The file must exist before the reader starts, since a failed read counts as torn. That also
    // means a replacement may not leave even a brief moment without the file.
    replace_file(dir / "shared", a, KeepMode::No, Links::ReplaceLink);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const auto seen = try_read_file(dir / "shared", 1 << 20);
            if (!seen || (*seen != a && *seen != b)) ++torn;
        }
    });
    // Two threads replace the same path at once, in opposite order, so their temporary files must
    // not collide.
    std::thread writer([&] {
        for (int i = 0; i < 100; ++i)
            replace_file(dir / "shared", i % 2 ? a : b, KeepMode::No, Links::ReplaceLink);
    });
    for (int i = 0; i < 100; ++i)
        replace_file(dir / "shared", i % 2 ? b : a, KeepMode::No, Links::ReplaceLink);
    // The writer is joined before the reader is told to stop, so reading goes on until the last
    // replacement.
    writer.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"shared"});
}

TEST(LiesWithin, WalksUpFromTheOpenFolder) {
    ScratchFolder dir("file");
    fs::create_directories(dir / "own" / "deep" / "er");
    fs::create_directories(dir / "own-exports");
    fs::create_directory_symlink(dir / "own" / "deep", dir / "link-into-own");
    // Folders are compared by identity and not by path text, which is what the link and the
    // "own-exports" case below depend on.
    const std::vector<FileIdentity> own = {*identity_of(dir / "own")};

    const auto within = [&](const fs::path& folder) {
        return lies_within(open_fd(folder, O_PATH | O_DIRECTORY), own);
    };
    EXPECT_TRUE(within(dir / "own"));
    EXPECT_TRUE(within(dir / "own" / "deep" / "er"));
    // Opening the link lands in own/deep, and walking up from there meets "own".
    EXPECT_TRUE(within(dir / "link-into-own"));
    // The name begins with "own" but the folder is a sibling; a comparison of path prefixes would
    // get this wrong.
    EXPECT_FALSE(within(dir / "own-exports"));
    EXPECT_FALSE(within(dir.path()));
    EXPECT_FALSE(within("/"));
    // With no folders to look for, the walk has to end at the root and answer false.
    EXPECT_FALSE(lies_within(open_fd("/", O_PATH | O_DIRECTORY), {}));
}

class OpenBeneath : public ::testing::TestWithParam<BeneathMethod> {};

// The kernel's resolution and the walk used where the kernel refuses it
// give the same answers.
TEST_P(OpenBeneath, NeverLeavesTheRoot) {
    ScratchFolder scratch("beneath");
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(scratch.path() / "outside");
    scratch.write("root/sub/file.txt", "in");
    scratch.write("outside/secret.txt", "out");
    fs::create_symlink(scratch.path() / "outside", root / "abs");
    fs::create_symlink("../outside/secret.txt", root / "rel");
    // Unlike the two links above, this one stays inside the root. It is refused as well, so the
    // rule is that links are not followed at all, wherever they lead.
    fs::create_symlink("sub", root / "inner");
    const Fd root_fd = open_fd(root, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(root_fd.valid());

    struct Case {
        const char* relative;
        int flags;
        int error;  // 0: opens
    };
    // Crossing a link gives ELOOP and climbing out with ".." gives EXDEV. "sub/../../outside" goes
    // one level down and two up, so it leaves the root although it starts inside. An empty path
    // opens the root itself.
    const std::vector<Case> cases{
        {"sub/file.txt", O_RDONLY, 0},
        {"sub//file.txt", O_RDONLY, 0},
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"./sub/", O_RDONLY | O_DIRECTORY, 0},
        {"sub/file.txt", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"abs/secret.txt", O_RDONLY, ELOOP},
        {"rel", O_RDONLY, ELOOP},
        {"inner/file.txt", O_RDONLY, ELOOP},
        {"../outside/secret.txt", O_RDONLY, EXDEV},
        {"sub/../../outside/secret.txt", O_RDONLY, EXDEV},
        {"missing", O_RDONLY, ENOENT},
        {"sub/file.txt/x", O_RDONLY, ENOTDIR},
    };
    for (const auto& c : cases) {
        // Cleared first so that a value left by an earlier case cannot pass for this one's error.
        errno = 0;
        const Fd fd = open_beneath(root_fd, c.relative, c.flags, GetParam());
        EXPECT_EQ(fd.valid() ? 0 : errno, c.error) << c.relative;
    }
    // A trailing link opened as itself, for the caller to look at.
    const Fd link = open_beneath(root_fd, "rel", O_PATH | O_NOFOLLOW, GetParam());
    ASSERT_TRUE(link.valid());
    struct stat info {};
    ASSERT_EQ(::fstat(link.get(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));

    fs::create_directories(root / "mnt");
    // Mounting needs privileges, so this part is skipped without them. A bind mount from the same
    // filesystem keeps its device number, so comparing device numbers alone would not notice the
    // crossing.
    if (::mount((scratch.path() / "outside").c_str(), (root / "mnt").c_str(), nullptr, MS_BIND,
                nullptr) == 0) {
        errno = 0;
        EXPECT_FALSE(open_beneath(root_fd, "mnt/secret.txt", O_RDONLY, GetParam()).valid());
        EXPECT_EQ(errno, EXDEV);
        ::umount2((root / "mnt").c_str(), MNT_DETACH);
    }
}

// Runs the same table through both methods, so a difference between them shows up as a failure.
INSTANTIATE_TEST_SUITE_P(BothWays, OpenBeneath,
                         ::testing::Values(BeneathMethod::Auto, BeneathMethod::Walk));

TEST(PrivateFiles, NewFoldersAre0700AndNewFiles0600) {
    // Under this mask a plain mkdir with mode 0777 would give 0755, so the 0700 below shows that
    // the folders were created private on purpose.
    const ScopedUmask mask(022);
    ScratchFolder dir("file");
    fs::create_directory(dir / "existing");
    fs::permissions(dir / "existing", fs::perms(0755));

    create_private_folders(dir / "existing" / "a" / "b");
    // Only the missing folders get the private mode; the one that was there keeps its own.
    EXPECT_EQ(mode_of(dir / "existing"), 0755u);
    EXPECT_EQ(mode_of(dir / "existing" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "existing" / "a" / "b"), 0700u);
    create_private_folders(dir / "existing" / "a" / "b");  // already there: nothing to do

    create_private_file(dir / "db");
    EXPECT_EQ(mode_of(dir / "db"), 0600u);
    dir.write("kept", "content");
    fs::permissions(dir / "kept", fs::perms(0644));
    // An existing file keeps both its content and its wider mode.
    create_private_file(dir / "kept");
    EXPECT_EQ(dir.read("kept"), "content");
    EXPECT_EQ(mode_of(dir / "kept"), 0644u);

    // A regular file stands where a parent folder is needed.
    const FileError blocked = file_error_of([&] { create_private_folders(dir / "kept" / "sub"); });
    EXPECT_EQ(blocked.os_error(), ENOTDIR);
}

}  // namespace
}  // namespace sorvanel::platform
