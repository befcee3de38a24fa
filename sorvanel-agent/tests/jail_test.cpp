#include "sorvanel/agent/jail.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace sorvanel::agent::jail {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchFolder;

constexpr std::string_view kSecret = "SECRET outside the grant";

std::string read_all(const platform::Fd& fd) {
    std::string out;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, at);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A granted folder beside a folder that must never be read.
class JailCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(scratch.path());
        grant = base / "grant";
        outside = base / "outside";
        fs::create_directories(grant / "sub");
        fs::create_directories(outside);
        write(outside / "secret.txt", kSecret);
        write(grant / "a.txt", "inside a");
        write(grant / "sub" / "b.txt", "inside b");
    }

    // Checks, then opens and reads what was accepted: an accepted file must
    // never hold the outside's bytes.
    std::optional<Refusal> attempt(std::string_view relative, std::string* content = nullptr) {
        auto checked = check_path(grant, relative);
        if (!checked) return checked.error().refusal();
        if (checked.value().kind == EntryKind::Folder) return std::nullopt;
        auto file = open_checked(checked.value());
        if (!file) return file.error().refusal();
        const std::string bytes = read_all(*file.value());
        EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << relative;
        if (content) *content = bytes;
        return std::nullopt;
    }

    ScratchFolder scratch{"jail"};
    fs::path base, grant, outside;
};

struct CorpusCase {
    const char* what;
    std::string relative;
    std::optional<Refusal> expected;  // none: accepted
};

TEST_F(JailCorpus, NoPathLeavesTheGrant) {
    fs::create_symlink(outside / "secret.txt", grant / "abs_link");
    fs::create_symlink("../outside/secret.txt", grant / "rel_link");
    fs::create_symlink("chain2", grant / "chain1");
    fs::create_symlink("../outside", grant / "chain2");
    fs::create_symlink("/proc/self/root", grant / "proc_root");
    fs::create_symlink("../outside", grant / "dir_link");
    fs::create_symlink("a.txt", grant / "inner_link");
    fs::create_symlink("sub", grant / "inner_dir_link");
    fs::create_hard_link(outside / "secret.txt", grant / "hard_link_out");
    ASSERT_EQ(::mkfifo((grant / "fifo").c_str(), 0600), 0);
    write(grant / "new\nline.txt", "inside newline");
    write(grant / std::string("bad\xff.txt"), "inside bad");
    write(grant / "caf\xc3\xa9.txt", "inside nfc");
    write(grant / "aux.c", "inside aux");
    write(grant / "Meeting 10:30.md", "inside meeting");
    write(grant / "trailing. ", "inside trailing");
    fs::path deep = grant;
    std::string deep_relative;
    for (int i = 0; i < 120; ++i) {
        deep /= "d";
        deep_relative += "d/";
    }
    fs::create_directories(deep);
    write(deep / "leaf.txt", "inside deep");

    const std::vector<CorpusCase> cases{
        {"plain file", "a.txt", std::nullopt},
        {"file below", "sub/b.txt", std::nullopt},
        {"the root, empty", "", std::nullopt},
        {"the root, dot", ".", std::nullopt},
        {"the root, dots", "./.", std::nullopt},
        {"dot first", "./a.txt", std::nullopt},
        {"trailing slash is no empty name", "sub/", std::nullopt},
        {"doubled slash", "sub//b.txt", std::nullopt},
        {"absolute link out", "abs_link", Refusal::LinkOnPath},
        {"relative link out", "rel_link", Refusal::LinkOnPath},
        {"chained links out", "chain1/secret.txt", Refusal::LinkOnPath},
        {"link to /proc/self/root", "proc_root/etc/passwd", Refusal::LinkOnPath},
        {"folder link out", "dir_link/secret.txt", Refusal::LinkOnPath},
        {"link inside the grant", "inner_link", Refusal::LinkOnPath},
        {"folder link inside the grant", "inner_dir_link/b.txt", Refusal::LinkOnPath},
        {"dot-dot first", "../outside/secret.txt", Refusal::Traversal},
        {"dot-dot alone", "..", Refusal::Traversal},
        {"dot-dot in the middle", "sub/../../outside/secret.txt", Refusal::Traversal},
        {"dot-dot staying inside", "sub/../a.txt", Refusal::Traversal},
        {"dot-dot last", "sub/..", Refusal::Traversal},
        {"absolute path", "/etc/passwd", Refusal::Traversal},
        {"absolute path to the root itself", grant.string() + "/a.txt", Refusal::Traversal},
        {"backslash", "sub\\b.txt", Refusal::Traversal},
        {"NUL", std::string("a.txt\0/../x", 11), Refusal::Traversal},
        {"FIFO", "fifo", Refusal::NotAnOrdinaryFile},
        {"hard link to a file outside", "hard_link_out", Refusal::SeveralNames},
        {"name with a newline", "new\nline.txt", std::nullopt},
        {"name not valid UTF-8", "bad\xff.txt", Refusal::Missing},
        {"case look-alike", "A.TXT", Refusal::Missing},
        {"decomposed look-alike", "cafe\xcc\x81.txt", Refusal::Missing},
        {"composed original", "caf\xc3\xa9.txt", std::nullopt},
        {"Windows device name", "aux.c", std::nullopt},
        {"colon", "Meeting 10:30.md", std::nullopt},
        {"trailing dot and blank", "trailing. ", std::nullopt},
        {"missing", "missing.txt", Refusal::Missing},
        {"missing folder", "nowhere/a.txt", Refusal::Missing},
        {"file used as a folder", "a.txt/x", Refusal::Unreachable},
        {"very deep", deep_relative + "leaf.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(attempt(c.relative), c.expected) << c.what;
    }
}

TEST_F(JailCorpus, RefusalsCarryTheirTexts) {
    auto missing = check_path(grant, "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), "missing");
    const std::vector<std::pair<Refusal, std::pair<std::string_view, std::string_view>>> texts{
        {Refusal::Traversal, {"traversal", "that path tries to leave the folder you granted"}},
        {Refusal::LinkOnPath,
         {"link_on_path",
          "that path goes through a link, and Sorvanel does not follow links "
          "out of a granted folder"}},
        {Refusal::OutsideGrant, {"outside_grant", "that path is outside every folder you granted"}},
        {Refusal::NotAnOrdinaryFile,
         {"not_an_ordinary_file",
          "that is not an ordinary file or folder, so Sorvanel will not read it"}},
        {Refusal::ChangedUnderneath,
         {"changed_underneath",
          "that path changed between being checked and being opened, so it was not read"}},
        {Refusal::Missing,
         {"missing", "that file or folder does not exist in the folders you granted"}},
        {Refusal::SeveralNames,
         {"several_names",
          "that file has more than one name (a hard link), and Sorvanel reads only files with a "
          "single name"}},
    };
    for (const auto& [refusal, words] : texts) {
        EXPECT_EQ(JailError(refusal).code(), words.first);
        EXPECT_EQ(JailError(refusal).display(), words.second);
    }
}

// The interface names the refusal, the console its kind.
TEST(JailError, BecomesACoreErrorWithTheAgentCodeAndAKindForTheConsole) {
    const struct {
        JailError error;
        sorvanel::core::ErrorKind kind;
    } cases[] = {
        {JailError(Refusal::Unreachable, "Permission denied (os error 13)"),
         sorvanel::core::ErrorKind::NotFound},
        {JailError(Refusal::TimedOut, "waited 2 s"), sorvanel::core::ErrorKind::Runtime},
        {JailError(Refusal::Traversal), sorvanel::core::ErrorKind::Unsupported},
        {JailError(Refusal::SeveralNames), sorvanel::core::ErrorKind::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.error.code()));
        const sorvanel::core::CoreError error = c.error.to_core_error();
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.message(), c.error.display());
        EXPECT_EQ(sorvanel::core::to_command_error(error),
                  (sorvanel::core::CommandError{"agent." + std::string(c.error.code()),
                                                c.error.display()}));
    }
}

// Where a file's second name lies cannot be told, so a file with two names
// is refused even when both are inside the grant.
TEST_F(JailCorpus, AFileWithTwoNamesIsRefusedWhereverTheOtherLies) {
    fs::create_hard_link(grant / "a.txt", grant / "sub" / "twin.txt");
    EXPECT_EQ(attempt("a.txt"), Refusal::SeveralNames);
    fs::remove(grant / "sub" / "twin.txt");
    EXPECT_EQ(attempt("a.txt"), std::nullopt);
}

TEST_F(JailCorpus, DevicesAndSocketsAreNeverOpened) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string sock_path = (grant / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof address.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(attempt("sock"), Refusal::NotAnOrdinaryFile);
    ::close(sock);
    if (::mknod((grant / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "no right to make a device node here";
    EXPECT_EQ(attempt("null"), Refusal::NotAnOrdinaryFile);
}

TEST_F(JailCorpus, ABindMountIsACrossingEvenOnTheSameFileSystem) {
    fs::create_directories(grant / "mnt");
    if (::mount(outside.c_str(), (grant / "mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no right to mount here";
    EXPECT_EQ(attempt("mnt/secret.txt"), Refusal::LinkOnPath);
    EXPECT_EQ(attempt("mnt"), Refusal::LinkOnPath);
    ::umount2((grant / "mnt").c_str(), MNT_DETACH);
}

TEST_F(JailCorpus, AGrantRootMovedBehindALinkIsRefused) {
    const fs::path moved = base / "moved";
    fs::rename(grant, moved);
    fs::create_symlink(outside, grant);
    EXPECT_EQ(attempt("secret.txt"), Refusal::LinkOnPath);
    fs::remove(grant);
    fs::create_directories(base / "real");
    fs::rename(moved, base / "real" / "grant");
    fs::create_symlink(base / "real", base / "hop");
    // The stored root "…/grant" is gone; a root spelled through a link is
    // refused too, since the folder opened is not the one the text names.
    EXPECT_EQ(check_path(base / "hop" / "grant", "a.txt").ok(), false);
}

// A racing thread keeps swapping a folder of the grant for a link to the
// outside and back while the main thread checks, opens and reads a file in
// it: each attempt either reads the inside file or is refused.
TEST_F(JailCorpus, AFolderSwappedForALinkDuringTheCheckNeverLeadsOut) {
    fs::create_directories(grant / "race");
    write(grant / "race" / "secret.txt", "inside race");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const fs::path race = grant / "race";
        const fs::path parked = grant / "parked";
        while (!done.load()) {
            ::rename(race.c_str(), parked.c_str());
            ::symlink(outside.c_str(), race.c_str());
            ::unlink(race.c_str());
            ::rename(parked.c_str(), race.c_str());
        }
    });
    int read_inside = 0;
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string content;
        const auto refusal = attempt("race/secret.txt", &content);
        if (refusal) {
            ++refused;
            // Between the swaps the name may lead nowhere for a moment.
            EXPECT_TRUE(*refusal == Refusal::LinkOnPath || *refusal == Refusal::Unreachable ||
                        *refusal == Refusal::ChangedUnderneath || *refusal == Refusal::Missing)
                << JailError(*refusal).code();
        } else {
            ++read_inside;
            EXPECT_EQ(content, "inside race");
        }
    }
    done = true;
    swapper.join();
    EXPECT_GT(read_inside + refused, 0);
}

TEST_F(JailCorpus, AFileChangedBetweenCheckAndOpenIsRefused) {
    struct Change {
        const char* what;
        std::function<void()> change;
        std::optional<Refusal> expected;
    };
    const std::vector<Change> changes{
        {"only read", [&] { (void)scratch.read("grant/a.txt"); }, std::nullopt},
        {"enlarged", [&] { std::ofstream(grant / "a.txt", std::ios::app) << "more"; },
         Refusal::ChangedUnderneath},
        {"replaced",
         [&] {
             write(base / "other.txt", "inside other");
             fs::rename(base / "other.txt", grant / "a.txt");
         },
         Refusal::ChangedUnderneath},
        {"removed", [&] { fs::remove(grant / "a.txt"); }, Refusal::ChangedUnderneath},
        {"swapped for a link",
         [&] {
             fs::remove(grant / "a.txt");
             fs::create_symlink(outside / "secret.txt", grant / "a.txt");
         },
         Refusal::ChangedUnderneath},
    };
    for (const auto& c : changes) {
        fs::remove(grant / "a.txt");
        write(grant / "a.txt", "inside a");
        auto checked = check_path(grant, "a.txt");
        ASSERT_TRUE(checked) << c.what;
        c.change();
        auto file = open_checked(checked.value());
        EXPECT_EQ(file ? std::nullopt : std::optional(file.error().refusal()), c.expected)
            << c.what;
    }
}

TEST_F(JailCorpus, ResolvingTriesEveryGrantInOrder) {
    const fs::path second = base / "second";
    fs::create_directories(second);
    write(second / "only-here.txt", "inside second");
    const std::vector<fs::path> roots{grant, second};

    auto found = resolve_path(roots, "only-here.txt");
    ASSERT_TRUE(found);
    EXPECT_EQ(found.value().root, second);
    auto absolute = resolve_path(roots, (grant / "sub/b.txt").string());
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute.value().checked.path, grant / "sub/b.txt");

    // The first refusal other than outside_grant is the answer.
    auto missing = resolve_path(roots, "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().refusal(), Refusal::Missing);
    EXPECT_EQ(resolve_path(roots, (outside / "secret.txt").string()).error().refusal(),
              Refusal::OutsideGrant);
    EXPECT_EQ(resolve_path({}, "a.txt").error().refusal(), Refusal::OutsideGrant);
    // A root spelled with a different prefix is not the stored root.
    EXPECT_EQ(resolve_path(roots, (base / "." / "grant" / "a.txt").string()).error().refusal(),
              Refusal::OutsideGrant);
}

TEST(JailGrants, OnlyEnabledGrantsAreInForceAndEveryReplacementMovesTheGeneration) {
    Jail jail;
    EXPECT_EQ(jail.generation(), 1u);
    const Jail clone = jail;
    jail.replace_grants({{"g1", "/a", "a", true, 1, true},
                         {"g2", "/b", "b", false, 2, true},
                         {"g3", "/c", "c", true, 3, true}});
    EXPECT_EQ(clone.generation(), 2u);
    ASSERT_EQ(clone.grants().size(), 2u);
    EXPECT_EQ(clone.grants()[1].id, "g3");
    EXPECT_EQ(clone.snapshot(), (std::vector<fs::path>{"/a", "/c"}));
    jail.replace_grants({});
    EXPECT_EQ(clone.generation(), 3u);
    EXPECT_TRUE(clone.grants().empty());
}

TEST(JailGrants, ReadersOnAnotherThreadSeeWholeLists) {
    Jail jail;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            const auto size = jail.grants().size();
            EXPECT_TRUE(size == 0 || size == 2);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        jail.replace_grants({{"g1", "/a", "a", true, 1, true}, {"g2", "/b", "b", true, 2, true}});
        jail.replace_grants({});
    }
    done = true;
    reader.join();
    EXPECT_EQ(jail.generation(), 4001u);
}

TEST(PrepareGrant, RefusesWhatCannotBeAGrant) {
    ScratchFolder scratch("grant");
    const fs::path folder = fs::canonical(scratch.path());
    scratch.write("file.txt", "x");
    const auto grant = prepare_grant((folder / ".").string(), 42);
    EXPECT_EQ(grant.path, folder.string());
    EXPECT_EQ(grant.label, folder.filename().string());
    EXPECT_EQ(grant.id.size(), 36u);
    EXPECT_TRUE(grant.enabled);
    EXPECT_EQ(grant.created_at, 42);

    const auto refusal = [](const std::string& path) {
        try {
            prepare_grant(path, 0);
        } catch (const core::CoreError& error) {
            return std::pair{error.kind(), error.message()};
        }
        return std::pair{core::ErrorKind::Io, std::string("granted")};
    };
    EXPECT_EQ(refusal("/"),
              (std::pair{core::ErrorKind::InvalidInput,
                         std::string("Sorvanel will not take the whole filesystem as one folder. "
                                     "Choose the project or documents folder you actually want "
                                     "it to see.")}));
    const std::string file = (folder / "file.txt").string();
    EXPECT_EQ(refusal(file), (std::pair{core::ErrorKind::InvalidInput, file + " is not a folder"}));
    const std::string missing = (folder / "missing").string();
    EXPECT_EQ(refusal(missing),
              (std::pair{core::ErrorKind::NotFound,
                         "cannot open " + missing + ": " + core::io_error_text(ENOENT)}));
    fs::create_directories(folder / "bad\xff");
    EXPECT_EQ(refusal((folder / "bad\xff").string()).first, core::ErrorKind::InvalidInput);

    // The kernel's own views of itself are not folders of the user's.
    for (const char* system : {"/proc", "/proc/self", "/sys", "/sys/kernel", "/dev", "/dev/pts"}) {
        if (!fs::is_directory(system)) continue;
        const auto [kind, message] = refusal(system);
        EXPECT_EQ(kind, core::ErrorKind::InvalidInput) << system;
        EXPECT_NE(message.find("holds the system's own view of itself"), std::string::npos)
            << system << ": " << message;
    }
}

TEST(PathComponents, JoinsNamesWithSlashes) {
    EXPECT_EQ(path_components("a/./b/"), "a/b");
    EXPECT_EQ(path_components("."), "");
    EXPECT_EQ(path_components("/x/../y"), "\\/x/../y");
}

}  // namespace
}  // namespace sorvanel::agent::jail
