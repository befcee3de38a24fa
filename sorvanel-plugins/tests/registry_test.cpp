/*
 * Runs the plug-in registry against real folders in a scratch directory, checking both the
 * returned values and the files left on disk. Tests write package manifests, then scan, enable or
 * grant through one PluginRegistry handle. What the user chose lives in registry.json, apart from
 * the packages, with a .bak copy from an earlier save and a .damaged copy of a file that would not
 * parse. The later tests cover two threads saving at once and the recovery done on opening.
 */
#include "sorvanel/plugins/registry.hpp"

#include "package_fixture.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace fs = std::filesystem;
using sorvanel::core::CoreError;
using sorvanel::core::log::Capture;
using sorvanel::core::log::Level;
using namespace sorvanel::plugins;
using namespace sorvanel::plugins::fixture;

class Registry : public ::testing::Test {
protected:
    // Members are initialised in declaration order: root reads scratch, and reg opens root, so
    // these three must stay in this sequence.
    sorvanel::test_support::ScratchFolder scratch{"registry"};
    fs::path root = scratch.path() / "data" / "plugins";
    std::shared_ptr<PluginRegistry> reg = registry::open_default_registry(root);

    // Folder and id are separate so that a test can give two folders one id, or put a valid
    // manifest in a folder the scan must pass over.
    void package(std::string_view folder, std::string_view id,
                 std::string_view extra =
                     R"("permissions":["network_hosts","fs_write_scoped","clipboard_read"])",
                 std::string_view kind = "skill") {
        write_file(root / folder / "sorvanel-plugin.json", manifest_text(id, kind, extra));
    }
    std::string registry_text() { return read_text(root / "registry.json"); }
};

// Only CoreError is turned into text; an exception of another type escapes and fails the test.
std::string display_of(const auto& call) {
    try {
        call();
        return "succeeded";
    } catch (const CoreError& e) {
        return e.display();
    }
}

TEST_F(Registry, OpeningCreatesTheFolder) { EXPECT_TRUE(fs::is_directory(root)); }

TEST_F(Registry, WithoutAFileEveryPluginIsDisabledAndEnablingWritesOneEntry) {
    package("a", "a", R"("sha256":"AB")");
    const auto listed = registry::scan_packages(*reg);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].enabled);
    EXPECT_EQ(listed[0].installed_at, 0);
    // With no registry entry the listing shows the manifest's own sha256; the file compared below
    // still stores null for it.
    EXPECT_EQ(listed[0].entry_sha256, "AB");
    EXPECT_EQ(listed[0].path, root / "a");
    // Scanning leaves the disk alone; the file first appears when a setting is saved.
    EXPECT_FALSE(fs::exists(root / "registry.json"));

    EXPECT_TRUE(registry::set_enabled(*reg, "a", registry::Enablement::Enabled).enabled);
    // The whole text is compared, which fixes member order, two-space indentation and the absence
    // of a final newline.
    EXPECT_EQ(registry_text(), R"({
  "plugins": {
    "a": {
      "enabled": true,
      "grant": {
        "granted": [],
        "allowed_hosts": [],
        "allowed_paths": []
      },
      "installed_at": 0,
      "entry_sha256": null
    }
  }
})");
}

TEST_F(Registry, ReadsTheFileForms) {
    EXPECT_EQ(registry_from_text("{}"), RegistryState{});
    EXPECT_EQ(registry_from_text(R"({"plugins":{"a":{}}})").plugins.at("a"), PluginState{});
    // Objects may also be written as arrays, read by position: enabled, grant, installed_at,
    // entry_sha256. The inner grant stops after its hosts, so its paths read as empty.
    const RegistryState arrays =
        registry_from_text(R"([{"b":[true,[["storage_local"],["h"]],7,"ff"]}])");
    EXPECT_EQ(arrays.plugins.at("b"),
              (PluginState{true, {{Permission::StorageLocal}, {"h"}, {}}, 7, "ff"}));
    // An empty grant object is refused although an empty plug-in entry is accepted. The others are
    // a byte order mark, a second document, a number for a boolean, an unknown permission and a
    // repeated key.
    for (const char* damaged : {R"({"plugins":{"a":{"grant":{}}}})", "\xEF\xBB\xBF{}", "{} {}",
                                R"({"plugins":{"a":{"enabled":1}}})",
                                R"({"plugins":{"a":{"grant":{"granted":["camera"]}}}})",
                                R"({"plugins":{},"plugins":{}})"}) {
        EXPECT_THROW((void)registry_from_text(damaged), sorvanel::core::json::JsonError) << damaged;
    }
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    EXPECT_THROW((void)registry_from_text(deep), sorvanel::core::json::JsonError);
}

TEST_F(Registry, WritesIdsInByteOrderAndReadsBackTheSame) {
    RegistryState state;
    state.plugins["zeta"].enabled = true;
    state.plugins["Alpha"].grant = {{Permission::NetworkHosts}, {"example.org"}, {"/tmp"}};
    state.plugins["Alpha"].entry_sha256 = "00ff";
    state.plugins["Alpha"].installed_at = -5;
    const std::string text = registry_to_text(state);
    // zeta was inserted first, so the order in the text comes from the ids and not from insertion.
    EXPECT_LT(text.find("Alpha"), text.find("zeta"));
    EXPECT_EQ(registry_from_text(text), state);
    EXPECT_NE(text.back(), '\n');
}

TEST_F(Registry, DamagedFileFallsBackToTheBackupUntilTheNextSave) {
    package("a", "a");
    registry::set_enabled(*reg, "a", registry::Enablement::Enabled);  // first save: no backup
    EXPECT_FALSE(fs::exists(root / "registry.json.bak"));
    // The backup holds the state before the latest save: the file now says disabled, the backup
    // enabled.
    registry::set_enabled(*reg, "a", registry::Enablement::Disabled);  // backup: enabled
    EXPECT_NE(read_text(root / "registry.json.bak").find("\"enabled\": true"), std::string::npos);

    write_file(root / "registry.json", "{ broken");
    Capture log;
    EXPECT_TRUE(registry::get_plugin(*reg, "a").enabled);  // the backup's entry
    EXPECT_EQ(
        log.count(Level::Warn, "the plugin registry was damaged; restored the last good copy"), 1u);
    // Reading a damaged file copies its bytes aside but does not rewrite registry.json itself.
    EXPECT_EQ(read_text(root / "registry.json.damaged"), "{ broken");
    EXPECT_EQ(registry_text(), "{ broken");

    // A save over the damaged file keeps the good backup.
    const std::string backup = read_text(root / "registry.json.bak");
    registry::set_enabled(*reg, "a", registry::Enablement::Disabled);
    EXPECT_EQ(read_text(root / "registry.json.bak"), backup);
    // The save replaced the damaged file, so this value comes from registry.json again; the backup
    // would still say enabled.
    EXPECT_FALSE(registry::get_plugin(*reg, "a").enabled);

    write_file(root / "registry.json", "[");
    write_file(root / "registry.json.bak", "also broken");
    Capture second;
    // With both copies broken, loading gives an empty state instead of throwing.
    EXPECT_TRUE(registry::load_registry(*reg).plugins.empty());
    EXPECT_EQ(second.count(Level::Warn,
                           "the plugin registry was damaged and no good copy exists; "
                           "every plugin starts disabled"),
              1u);
}

TEST_F(Registry, RegistryThatIsNotUtf8IsAnIoError) {
    // The byte 0xFF never occurs in UTF-8. Unlike broken JSON, this reaches the caller as an error
    // and is not turned into an empty state.
    write_file(root / "registry.json", "{\"plugins\":{\"\xff\":{}}}");
    EXPECT_EQ(display_of([&] { (void)registry::load_registry(*reg); }),
              "io error: stream did not contain valid UTF-8");
}

TEST_F(Registry, ListsOnlyPackageFoldersSortedByIdBytes) {
    package("one", "alpha");
    package("two", "Zeta");
    package("three", "alpha");
    package(".git", "hidden");
    package(".staging-x-1", "staging");
    write_file(root / "loose-file", "x");
    // The link points at a valid package; if it were followed, alpha would be listed three times.
    fs::create_directory_symlink(root / "one", root / "link");
    write_file(root / "broken" / "sorvanel-plugin.json", "{");
    Capture log;
    const auto listed = registry::scan_packages(*reg);
    ASSERT_EQ(listed.size(), 3u);
    // Byte order puts "Z" (0x5A) before "a" (0x61), so capitals come first.
    EXPECT_EQ(listed[0].manifest.id, "Zeta");
    EXPECT_EQ(listed[1].manifest.id, "alpha");
    EXPECT_EQ(listed[2].manifest.id, "alpha");
    // Only the broken manifest is worth a warning; dot folders, the loose file and the link are
    // passed over without this one.
    EXPECT_EQ(log.count(Level::Warn, "skipping unreadable plugin package"), 1u);
    // The lookup takes the first of two folders with one id.
    EXPECT_EQ(registry::get_plugin(*reg, "alpha").path, listed[1].path);
    EXPECT_EQ(display_of([&] { (void)registry::get_plugin(*reg, "nope"); }),
              "not found: plugin nope");
}

TEST_F(Registry, EnablingNeedsACompatiblePluginButDisablingDoesNot) {
    write_file(
        root / "old" / "sorvanel-plugin.json",
        R"({"id":"old","name":"O","version":"1.0.0","host_api":"0.1","kind":"skill","capabilities":[{"id":"r","title":""}]})");
    EXPECT_FALSE(registry::get_plugin(*reg, "old").compatible);
    EXPECT_EQ(
        display_of([&] { registry::set_enabled(*reg, "old", registry::Enablement::Enabled); }),
        "plugin error: plugin old is not compatible with host API 0.2.0");
    // The refusal comes before anything is saved.
    EXPECT_FALSE(fs::exists(root / "registry.json"));
    EXPECT_NO_THROW(registry::set_enabled(*reg, "old", registry::Enablement::Disabled));
}

TEST_F(Registry, GrantIsCheckedAgainstTheManifestThenReplacedWhole) {
    package("a", "a");
    const auto grant = [&](PermissionGrant g) {
        return display_of([&] { registry::validate_grant(*reg, "a", g); });
    };
    // This grant has two faults, an undeclared permission and a network permission without hosts;
    // the undeclared one is reported first.
    EXPECT_EQ(grant({{Permission::NetworkHosts, Permission::StorageLocal}, {}, {}}),
              "permission denied: plugin a did not declare StorageLocal");
    EXPECT_EQ(grant({{Permission::NetworkHosts}, {}, {}}),
              "invalid input: network_hosts granted without any allowed host");
    EXPECT_EQ(grant({{Permission::FsWriteScoped}, {}, {}}),
              "invalid input: scoped filesystem access granted without any allowed path");
    EXPECT_FALSE(fs::exists(root / "registry.json"));

    // A repeated permission is accepted and kept as given, not merged.
    const PermissionGrant full{
        {Permission::NetworkHosts, Permission::NetworkHosts}, {"example.org"}, {}};
    EXPECT_EQ(registry::validate_grant(*reg, "a", full).granted, full);
    registry::set_enabled(*reg, "a", registry::Enablement::Enabled);
    // An empty grant is valid and clears the earlier permission and host, while the enabled flag
    // is left as it was.
    const auto after = registry::validate_grant(*reg, "a", {});
    EXPECT_EQ(after.granted, PermissionGrant{});
    EXPECT_TRUE(after.enabled);
}

TEST_F(Registry, PluginDirRefusesUnsafeIds) {
    // No such folder exists here, so the path is built from the id without looking at the disk.
    EXPECT_EQ(registry::plugin_dir(*reg, "my-tool"), root / "my-tool");
    EXPECT_EQ(display_of([&] { (void)registry::plugin_dir(*reg, ".hidden"); }),
              "plugin error: plugin id: invalid input: unsafe path component: .hidden");
}

TEST_F(Registry, ChangesFromTwoThreadsAreNotLost) {
    package("a", "a");
    package("b", "b");
    std::atomic<bool> failed{false};
    // Both threads change different entries of the same file. If loading and saving were not one
    // guarded step, one thread could write back an old copy of the other's entry.
    const auto flip = [&](const std::string& id) {
        // An exception leaving a thread function would end the whole process, so it is recorded in
        // a flag and checked after the joins.
        try {
            for (int i = 0; i < 20; ++i)
                registry::set_enabled(
                    *reg, id,
                    i % 2 ? registry::Enablement::Disabled : registry::Enablement::Enabled);
            // The loop ends on i = 19, which disables, so this last call sets the value expected
            // below.
            registry::set_enabled(*reg, id, registry::Enablement::Enabled);
        } catch (const CoreError&) {
            failed = true;
        }
    };
    std::thread first(flip, "a");
    std::thread second(flip, "b");
    first.join();
    second.join();
    EXPECT_FALSE(failed);
    const RegistryState state = registry::load_registry(*reg);
    EXPECT_TRUE(state.plugins.at("a").enabled);
    EXPECT_TRUE(state.plugins.at("b").enabled);
}

TEST_F(Registry, OpeningRecoversInterruptedUpdates) {
    package(".staging-x-1", "x");
    package(".previous-my-tool-17", "my-tool");
    package(".previous-kept-3", "kept");
    package("kept", "kept");
    package(".removing-gone-4", "gone");
    // This name carries no id to restore to, so recovery must leave the folder alone.
    fs::create_directory(root / ".previous-");
    Capture log;
    // The fixture already opened this root while it was empty; opening it again makes recovery see
    // the leftovers.
    reg = registry::open_default_registry(root);
    EXPECT_FALSE(fs::exists(root / ".staging-x-1"));
    // A folder named kept is in place, so the copy moved aside is deleted rather than restored.
    EXPECT_FALSE(fs::exists(root / ".previous-kept-3"));
    EXPECT_FALSE(fs::exists(root / ".removing-gone-4"));
    // No my-tool folder existed, so the old copy is moved back. The id itself contains a dash, so
    // only the final "-17" is cut from the name.
    EXPECT_TRUE(fs::exists(root / "my-tool" / "sorvanel-plugin.json"));
    EXPECT_TRUE(fs::exists(root / ".previous-"));
    const auto restored = log.find("restored a plugin an interrupted update had moved aside");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].fields.at(0).value, "my-tool");
}

}  // namespace
