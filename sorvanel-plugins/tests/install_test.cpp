/*
 * Runs the installer, the uninstaller and the recovery done on opening against real folders in a
 * scratch directory. The usual path is to write a package under `source`, install it through
 * `reg`, then compare the returned record or the exact error text, the copied files, and the names
 * left in `root`. That last comparison shows that a refused package leaves no staging folder and
 * no registry file behind. Later tests take file locks themselves or stop an installation inside
 * its step hook, to see what other callers may do meanwhile. The final test checks the WebAssembly
 * header and digest helpers without a registry.
 */
#include "sorvanel/plugins/install.hpp"

#include "package_fixture.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/file.hpp"
#include "sorvanel/plugins/module.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using sorvanel::core::CoreError;
using namespace sorvanel::plugins;
using namespace sorvanel::plugins::fixture;

// GoogleTest builds a new fixture object for each test, so no test sees another's packages or
// registry. The members depend on their order: `scratch` must exist before the paths below it, and
// `root` before the registry is opened on it.
class Install : public ::testing::Test {
protected:
    sorvanel::test_support::ScratchFolder scratch{"install"};
    fs::path root = scratch.path() / "plugins";
    fs::path source = scratch.path() / "package";
    std::shared_ptr<PluginRegistry> reg = registry::open_default_registry(root);

    // Turns the outcome of an installation into one string, so a test can expect either the error
    // text or "installed". Only CoreError is caught; another exception escapes and fails the test.
    // A call that succeeds really changes the plugins folder and the registry, which later lines
    // in the same test rely on.
    std::string refusal() {
        try {
            (void)registry::install_plugin_package(*reg, source);
            return "installed";
        } catch (const CoreError& e) {
            return e.display();
        }
    }
    // Everything in the plugins folder apart from the registry's lock.
    std::set<std::string> leftovers() {
        std::set<std::string> names;
        // The iterator throws if the folder does not exist, so an empty result means that `root`
        // is there and holds nothing but the lock.
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename() != ".lock") names.insert(e.path().filename().string());
        return names;
    }
};

TEST_F(Install, CopiesThePackageAndRecordsItsDigest) {
    write_package(source, "my-tool");
    write_file(source / "docs" / "readme.txt", "hello");
    // A hidden folder that the package merely contains is left out of the copy without an error.
    // It is refused only when the manifest names it as the entrypoint, as a later test shows.
    write_file(source / ".git" / "config", "skipped");
    ::chmod((source / "plugin.wasm").c_str(), 04755);
    // The capture has to exist before the installation, or the event counted below would be
    // missed.
    sorvanel::core::log::Capture log;
    const InstalledPlugin plugin = registry::install_plugin_package(*reg, source);
    EXPECT_EQ(plugin.path, root / "my-tool");
    EXPECT_FALSE(plugin.enabled);
    EXPECT_GT(plugin.installed_at, 0);
    EXPECT_EQ(plugin.entry_sha256, sha256_hex(kWasmModule));
    EXPECT_EQ(read_text(root / "my-tool" / "docs" / "readme.txt"), "hello");
    EXPECT_FALSE(fs::exists(root / "my-tool" / ".git"));
    // Copies never carry the source's mode bits beyond plain reading.
    struct stat info {};
    ASSERT_EQ(::stat((root / "my-tool" / "plugin.wasm").c_str(), &info), 0);
    // The mask 07777 includes the set-user-ID, set-group-ID and sticky bits. The source was set to
    // 04755, so 0644 here shows that both the set-user-ID bit and the execute bits were dropped.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((root / "my-tool" / "docs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(log.count(sorvanel::core::log::Level::Info, "plugin installed"), 1u);
    // A first installation saves the registry once and there is no earlier file to keep, so no
    // registry.json.bak is expected. It appears in the tests that save a second time.
    EXPECT_EQ(leftovers(), (std::set<std::string>{"my-tool", "registry.json"}));
    EXPECT_TRUE(fs::exists(source / ".git" / "config"));  // the source is only read
}

TEST_F(Install, ReinstallResetsTheEntryAndDropsOldFiles) {
    write_package(source, "my-tool");
    write_file(source / "old-only.txt", "x");
    // The manifest is rewritten to declare storage_local, the permission granted to the plug-in
    // below.
    write_file(source / "sorvanel-plugin.json",
               manifest_text("my-tool", "wasm",
                             R"("entrypoint":"plugin.wasm","permissions":["storage_local"])"));
    registry::install_plugin_package(*reg, source);
    // Enabling and granting first gives the second installation something to reset. Without these
    // two calls the checks on `enabled` and `granted` would pass on the defaults alone.
    registry::set_enabled(*reg, "my-tool", registry::Enablement::Enabled);
    registry::validate_grant(*reg, "my-tool", {{Permission::StorageLocal}, {}, {}});

    fs::remove_all(source);
    // The new version comes from a folder called "renamed", yet the plugins folder still ends up
    // with only my-tool: the destination follows the manifest id, not the source folder's name.
    write_package(scratch.path() / "renamed", "my-tool", "2.0.0");
    const InstalledPlugin again =
        registry::install_plugin_package(*reg, scratch.path() / "renamed");
    EXPECT_EQ(again.manifest.version, "2.0.0");
    EXPECT_FALSE(again.enabled);
    EXPECT_EQ(again.granted, PermissionGrant{});
    // The old folder is replaced as a whole. Copying over it would have left this file in place.
    EXPECT_FALSE(fs::exists(root / "my-tool" / "old-only.txt"));
    EXPECT_EQ(leftovers(),
              (std::set<std::string>{"my-tool", "registry.json", "registry.json.bak"}));
}

TEST_F(Install, ChecksTheSourceBeforeCopyingAnything) {
    // Nothing has been written to `source` yet, so the folder itself is missing. The write below
    // creates it.
    EXPECT_EQ(refusal(), "plugin error: plugin package must be a directory");
    // The range "0.1" is well formed and parses without error; it is the installation that
    // compares it with the host's 0.2.0 and refuses.
    write_file(
        source / "sorvanel-plugin.json",
        R"({"id":"old","name":"O","version":"1.0.0","host_api":"0.1","kind":"skill","capabilities":[{"id":"r","title":""}]})");
    EXPECT_EQ(refusal(),
              "plugin error: plugin old requires host API 0.1 but this build provides 0.2.0");
    write_file(source / "sorvanel-plugin.json",
               manifest_text("t", "wasm", R"("entrypoint":"missing.wasm")"));
    EXPECT_EQ(refusal(), "plugin error: declared entrypoint is missing: missing.wasm");
    write_file(source / "sorvanel-plugin.json",
               manifest_text("t", "wasm", R"("entrypoint":".hidden/m.wasm")"));
    // The hidden module really exists and is valid, so the refusal can only come from the path
    // component and not from a missing file.
    write_file(source / ".hidden" / "m.wasm", kWasmModule);
    EXPECT_EQ(refusal(), "invalid input: unsafe path component: .hidden");
    write_file(source / "sorvanel-plugin.json",
               manifest_text("t", "wasm", R"("entrypoint":"../m.wasm")"));
    // A path that climbs out is reported as permission denied, while a hidden component is invalid
    // input. Callers that look at the kind of error see two different cases.
    EXPECT_EQ(refusal(), "permission denied: path traversal rejected: ../m.wasm");
    // One check after five refusals is enough, because anything left by an earlier one would still
    // be here.
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(Install, DeclaredDigestIsComparedTrimmedAndWithoutCase) {
    write_package(source, "t");
    std::string upper = sha256_hex(kWasmModule);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The declared value becomes two blanks, the digest in capitals and one more blank, so both
    // the trimming and the case folding are needed for a match.
    write_file(
        source / "sorvanel-plugin.json",
        manifest_text("t", "wasm", R"("entrypoint":"plugin.wasm","sha256":"  )" + upper + " \""));
    // The record holds the computed lower-case digest, not the manifest's spelling.
    EXPECT_EQ(registry::install_plugin_package(*reg, source).entry_sha256, sha256_hex(kWasmModule));

    // Three characters cannot be a SHA-256 digest, but the value is not refused for its form: it
    // is compared like any other and reported as a mismatch.
    write_file(source / "sorvanel-plugin.json",
               manifest_text("t", "wasm", R"("entrypoint":"plugin.wasm","sha256":"abc")"));
    EXPECT_EQ(refusal(),
              "plugin error: plugin.wasm does not match the SHA-256 its manifest declares "
              "(expected abc, found " +
                  sha256_hex(kWasmModule) + "); the package was not installed");
}

TEST_F(Install, SkillWithoutEntrypointListsTheDeclaredDigest) {
    write_file(source / "sorvanel-plugin.json", manifest_text("s", "skill", R"("sha256":"feed")"));
    const InstalledPlugin plugin = registry::install_plugin_package(*reg, source);
    // The returned record shows the manifest's "feed", while the saved entry below has no digest
    // at all. With no entry file there is nothing to hash, and the declared value must not be
    // stored as if it had been computed.
    EXPECT_EQ(plugin.entry_sha256, "feed");
    EXPECT_EQ(registry::load_registry(*reg).plugins.at("s").entry_sha256, std::nullopt);
}

TEST_F(Install, FileCountAndSizeLimits) {
    write_package(source, "t");
    // These 510 files plus the manifest and plugin.wasm make exactly 512. They are empty, so the
    // size limit plays no part.
    for (int i = 0; i < 510; ++i) write_file(source / "many" / std::to_string(i), "");
    EXPECT_EQ(refusal(), "installed");  // 512 files
    write_file(source / "many" / "one-more", "");
    EXPECT_EQ(refusal(), "plugin error: plugin package exceeds 512 files");
    // The earlier installation of t survives the refusal. The missing registry.json.bak shows that
    // the refused attempt did not save the registry a second time.
    EXPECT_EQ(leftovers(), (std::set<std::string>{"t", "registry.json"}));

    fs::remove_all(source);
    write_package(source, "t");
    // The manifest and the module count towards the limit as well, so the filler gets the rest:
    // with `used` bytes taken, kMaxPackageBytes - used brings the total to the limit exactly.
    const auto used = fs::file_size(source / "sorvanel-plugin.json") + kWasmModule.size();
    {
        const int fd = ::open((source / "big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // Setting the length extends the file with zeros without writing them one by one, which
        // keeps a package of 64 MiB cheap to make.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxPackageBytes - used)), 0);
        ::close(fd);
    }
    EXPECT_EQ(refusal(), "installed");
    // One byte more than the accepted package, so the pair of checks pins the limit itself as
    // allowed.
    ASSERT_EQ(::truncate((source / "big").c_str(), static_cast<off_t>(kMaxPackageBytes - used + 1)),
              0);
    EXPECT_EQ(refusal(), "plugin error: plugin package exceeds 64 MiB");
    // The backup comes from the accepted installation just before, which was the second save in
    // this test.
    EXPECT_EQ(leftovers(), (std::set<std::string>{"t", "registry.json", "registry.json.bak"}));
}

// Each hostile package is refused with its text, and nothing is left in the
// plugins folder or written anywhere else.
TEST_F(Install, HostilePackagesAreRefused) {
    const fs::path outside = scratch.path() / "outside";
    write_file(outside / "secret", "secret");
    struct Case {
        const char* name;
        // Runs later, inside the loop, on a freshly written valid package and adds the one fault
        // under test. The `display` strings, by contrast, are built together with the list.
        std::function<void()> make;
        std::string display;
    };
    const std::vector<Case> cases{
        {"dot-dot entrypoint",
         [&] {
             // From the package folder this path goes into a, up twice to the scratch folder, and
             // on to outside/secret, which exists. A check that only looked for a missing
             // entrypoint would let it through.
             write_file(source / "sorvanel-plugin.json",
                        manifest_text("t", "wasm", R"("entrypoint":"a/../../outside/secret")"));
         },
         "permission denied: path traversal rejected: a/../../outside/secret"},
        {"absolute entrypoint",
         [&] {
             write_file(source / "sorvanel-plugin.json",
                        manifest_text("t", "wasm",
                                      "\"entrypoint\":\"" + (outside / "secret").string() + "\""));
         },
         "permission denied: rooted path rejected: " + (outside / "secret").string()},
        {"symlink to a file", [&] { fs::create_symlink(outside / "secret", source / "link"); },
         "plugin error: symlinks are not allowed in a plugin package: link"},
        {"symlink to a folder",
         [&] {
             fs::create_directories(source / "sub");
             // The link sits in a subfolder, so the walk must look below the top level. The
             // message gives the bare name "dir", not "sub/dir".
             fs::create_directory_symlink(outside, source / "sub" / "dir");
         },
         "plugin error: symlinks are not allowed in a plugin package: dir"},
        {"symlinked entrypoint",
         [&] {
             fs::remove(source / "plugin.wasm");
             // The link's target is a valid module, so following the link would find nothing to
             // object to; the link itself has to be noticed.
             write_file(outside / "m.wasm", kWasmModule);
             fs::create_symlink(outside / "m.wasm", source / "plugin.wasm");
         },
         "plugin error: symlinks are not allowed in a plugin package: plugin.wasm"},
        {"hard link", [&] { fs::create_hard_link(outside / "secret", source / "hard"); },
         "plugin error: hard links are not allowed in a plugin package: hard"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0); },
         "plugin error: special files are not allowed in a plugin package: pipe"},
        {"socket",
         [&] {
             const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             const std::string p = (source / "sock").string();
             // The path must fit with room for a terminating zero, which the zero-initialised
             // address provides. A very long temporary folder would fail here instead of writing
             // past the array.
             ASSERT_LT(p.size(), sizeof(addr.sun_path));
             std::copy(p.begin(), p.end(), addr.sun_path);
             ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
             ::close(s);
         },
         "plugin error: special files are not allowed in a plugin package: sock"},
        {"long name", [&] { write_file(source / std::string(129, 'n'), ""); },
         "plugin error: package entry: invalid input: path component too long"},
        {"name not utf-8", [&] { write_file(source / "bad\xff", ""); },
         "plugin error: non-utf8 file name in package"},
        {"backslash name", [&] { write_file(source / "a\\b", ""); },
         "plugin error: package entry: invalid input: path separator in component: a\\b"},
        {"not webassembly", [&] { write_file(source / "plugin.wasm", "MZ\x90\0 not a module"); },
         "plugin error: " + (source / "plugin.wasm").string() + " is not a WebAssembly module"},
        {"magic but too short",
         [&] { write_file(source / "plugin.wasm", std::string("\0asm\x01", 5)); },
         "plugin error: " + (source / "plugin.wasm").string() + " is not a WebAssembly module"},
        {"reserved id",
         [&] { write_file(source / "sorvanel-plugin.json", manifest_text("registry.json.tmp")); },
         "plugin error: plugin id is reserved for the registry: registry.json.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the package deletes links and not what they point to, so the file outside is
        // still there for the next case.
        fs::remove_all(source);
        write_package(source, "t");
        // A failed ASSERT inside the lambda returns from the lambda only; the loop carries on with
        // the checks below.
        c.make();
        EXPECT_EQ(refusal(), c.display);
        EXPECT_EQ(leftovers(), std::set<std::string>{});
        EXPECT_EQ(read_text(outside / "secret"), "secret");
    }
    std::set<std::string> outside_names;
    for (const auto& e : fs::recursive_directory_iterator(outside))
        outside_names.insert(e.path().filename().string());
    // m.wasm was put there by the symlinked entrypoint case itself. Any further name would mean
    // that an installation wrote through a link.
    EXPECT_EQ(outside_names, (std::set<std::string>{"secret", "m.wasm"}));
}

TEST_F(Install, DeviceFilesAreRefused) {
    write_package(source, "t");
    // Making a device node normally needs elevated rights, so an ordinary user's run skips instead
    // of failing.
    if (::mknod((source / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    EXPECT_EQ(refusal(), "plugin error: special files are not allowed in a plugin package: null");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

// Names one file system keeps apart and another folds together: here each
// is its own file, copied with its own content, and none replaces another.
TEST_F(Install, NamesDifferingInCaseOrNormalisationStayApart) {
    write_package(source, "t");
    write_file(source / "Readme", "upper");
    write_file(source / "readme", "lower");
    // Both names display alike: here the accented letter is one code point, and on the next line
    // it is a plain e followed by a combining accent. They stay apart only as long as nothing
    // normalises the bytes.
    write_file(source / "caf\xc3\xa9", "composed");
    write_file(source / "cafe\xcc\x81", "decomposed");
    ASSERT_EQ(refusal(), "installed");
    EXPECT_EQ(read_text(root / "t" / "Readme"), "upper");
    EXPECT_EQ(read_text(root / "t" / "readme"), "lower");
    EXPECT_EQ(read_text(root / "t" / "caf\xc3\xa9"), "composed");
    EXPECT_EQ(read_text(root / "t" / "cafe\xcc\x81"), "decomposed");
}

TEST_F(Install, HundredThousandFilesStopAtTheLimit) {
    write_package(source, "t");
    const fs::path many = source / "many";
    fs::create_directories(many);
    for (int i = 0; i < 100000; ++i) {
        const int fd =
            ::open((many / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // Stops at the first file that cannot be created, so a full disk is not mistaken for a
        // wrong result of the installation.
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(refusal(), "plugin error: plugin package exceeds 512 files");
    EXPECT_EQ(leftovers(), std::set<std::string>{});
}

TEST_F(Install, UninstallMovesTheFolderAsideThenForgetsTheEntry) {
    write_package(source, "t");
    registry::install_plugin_package(*reg, source);
    sorvanel::core::log::Capture log;
    registry::uninstall(*reg, "t");
    EXPECT_EQ(leftovers(), (std::set<std::string>{"registry.json", "registry.json.bak"}));
    EXPECT_TRUE(registry::load_registry(*reg).plugins.empty());
    EXPECT_EQ(log.count(sorvanel::core::log::Level::Info, "plugin uninstalled"), 1u);

    // An entry is saved by hand with no folder behind it. Uninstalling then reports the plug-in as
    // not found, even though the registry names it.
    RegistryState state;
    state.plugins["t"] = {};
    registry::save_registry(*reg, state);
    try {
        registry::uninstall(*reg, "t");
        FAIL();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.display(), "not found: plugin t");
    }
    try {
        // The id is checked as a single path component before it is looked up, so the answer is an
        // unsafe id and not a missing plug-in.
        registry::uninstall(*reg, "../x");
        FAIL();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.display(),
                  "plugin error: plugin id: invalid input: unsafe path component: ../x");
    }
}

// While another process holds the registry lock, opening the registry
// leaves its work alone: a console run must not delete the window's
// installation in progress.
TEST_F(Install, RecoverySkipsWhileTheLockIsHeld) {
    fs::create_directories(root / ".staging-x-1");
    fs::create_directories(root / ".previous-y-2");
    {
        const auto lock = sorvanel::platform::open_fd(root / ".lock", O_RDWR);
        // A flock lock belongs to the opened file, not to the process. The registry's own opening
        // of the same file therefore conflicts with this one, and a single process can play both
        // sides.
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        // This thread holds the lock, so an opening that waited for it would hang the test. It has
        // to skip the recovery and return.
        reg = registry::open_default_registry(root);
        EXPECT_TRUE(fs::exists(root / ".staging-x-1"));
        EXPECT_TRUE(fs::exists(root / ".previous-y-2"));
    }
    // A staging folder whose installer still holds it is in use too.
    const auto held = sorvanel::platform::open_fd(root / ".staging-x-1", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    reg = registry::open_default_registry(root);
    EXPECT_TRUE(fs::exists(root / ".staging-x-1"));
    // With the registry lock free again, recovery ran: the .previous- folder was moved back under
    // its id, y, while the staging folder was passed over because of its own lock.
    EXPECT_TRUE(fs::exists(root / "y"));
}

// The copy runs without the registry lock: enabling another plug-in
// completes while an installation is half-way through its copy.
TEST_F(Install, EnablingDoesNotWaitForACopy) {
    // Written straight into the plugins folder without an installation; the registry finds it
    // there and can enable it.
    write_file(root / "other" / "sorvanel-plugin.json", manifest_text("other", "skill", ""));
    write_package(source, "t");
    std::promise<void> copying, release;
    auto released = release.get_future().share();
    std::thread installer([&] {
        registry::install_plugin_package(*reg, source, [&](std::string_view step) {
            if (step == "copying") {
                // A promise can be set only once and throws the second time, so this relies on the
                // step "copying" being reported once per installation.
                copying.set_value();
                released.wait();
            }
        });
    });
    // Without this wait the enabling could finish before the copy began, and the test would prove
    // nothing.
    copying.get_future().wait();
    // The installer is released only after this call. If the copy held the registry lock, the two
    // threads would wait for each other and the test would hang, not fail.
    EXPECT_TRUE(registry::set_enabled(*reg, "other", registry::Enablement::Enabled).enabled);
    release.set_value();
    installer.join();
    // The installer saves the registry after the enabling did, so it must work from the current
    // state. Saving one read before the copy would lose this change.
    EXPECT_TRUE(registry::get_plugin(*reg, "other").enabled);
    EXPECT_EQ(registry::get_plugin(*reg, "t").manifest.id, "t");
}

TEST(Module, RecognisesTheWebAssemblyHeader) {
    EXPECT_TRUE(is_wasm_module(kWasmModule));
    // The header is eight bytes, four of magic and four of version. Seven bytes hold the whole
    // magic and must still be refused.
    EXPECT_FALSE(is_wasm_module(kWasmModule.substr(0, 7)));
    // The literal is split because E is a hexadecimal digit: written in one piece, the escape
    // would swallow it.
    EXPECT_FALSE(
        is_wasm_module("\x7f"
                       "ELF\x02\x01\x01\0"));
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(same_digest("ABcd", "abCD"));
    EXPECT_FALSE(same_digest("abc", "abcd"));
}

}  // namespace
