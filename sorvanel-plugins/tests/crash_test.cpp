// A process killed with SIGKILL at each step of an installation and of an
// uninstallation, followed by the next opening of the registry: the
// registry file still reads, and the plug-in is either the old version
// whole, the new version whole, or absent.

#include "package_fixture.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/plugins/install.hpp"
#include "sorvanel/plugins/module.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace sorvanel::plugins;
using namespace sorvanel::plugins::fixture;
using Files = std::map<std::string, std::string>;

// Every file below `folder` with its content, by relative path.
Files files_below(const fs::path& folder) {
    Files out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_text(e.path());
    return out;
}

// Folders an interrupted installation leaves beside the plug-ins.
std::size_t count_leftovers(const fs::path& root) {
    std::size_t count = 0;
    for (const auto& e : fs::directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        for (const std::string_view prefix :
             {registry::kStagingPrefix, registry::kPreviousPrefix, registry::kRemovingPrefix})
            if (name.starts_with(prefix)) ++count;
    }
    return count;
}

// Starts the probe and waits until it reports `step` (or ends). Kills it
// with SIGKILL there. Returns what it printed.
std::string run_probe_until(const std::vector<std::string>& args) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    std::string program = SORVANEL_PLUGIN_PROBE;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    EXPECT_EQ(spawned, 0);
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return line;
}

class Crash : public ::testing::TestWithParam<const char*> {
protected:
    sorvanel::test_support::ScratchFolder scratch{"crash"};
    fs::path root = scratch.path() / "plugins";
    fs::path v1 = scratch.path() / "v1";
    fs::path v2 = scratch.path() / "v2";

    void SetUp() override {
        write_package(v1, "my-tool", "1.0.0");
        write_file(v1 / "one.txt", "one");
        write_package(v2, "my-tool", "2.0.0");
        write_file(v2 / "plugin.wasm", kWasmModule + "v2");
        for (int i = 0; i < 40; ++i) write_file(v2 / "data" / std::to_string(i), std::to_string(i));
        const auto reg = registry::open_default_registry(root);
        registry::install_plugin_package(*reg, v1);
        registry::set_enabled(*reg, "my-tool", registry::Enablement::Enabled);
    }

    // After the next opening: the registry reads without damage, nothing
    // transient is left, and the plug-in is whole.
    std::shared_ptr<PluginRegistry> reopen() {
        sorvanel::core::log::Capture log;
        auto reg = registry::open_default_registry(root);
        EXPECT_NO_THROW((void)registry::load_registry(*reg));
        for (const auto& e : log.events())
            EXPECT_EQ(e.message.find("damaged"), std::string::npos) << e.message;
        for (const auto& e : fs::directory_iterator(root)) {
            const std::string name = e.path().filename().string();
            EXPECT_FALSE(name.starts_with(".staging-") || name.starts_with(".previous-") ||
                         name.starts_with(".removing-"))
                << name;
        }
        return reg;
    }
};

TEST_P(Crash, InstallKilledAtEachStepLeavesOneWholeVersion) {
    const std::string step = GetParam();
    ASSERT_EQ(run_probe_until({root.string(), "install", v2.string(), step}), step);
    const auto reg = reopen();
    const Files installed = files_below(root / "my-tool");
    // Until the save the old version stands, files and entry alike: an
    // update stopped after the swap is rolled back, so the new files never
    // run under the old version's grant.
    const bool saved = step == "saved" || step == "installed";
    EXPECT_EQ(installed, files_below(saved ? v2 : v1));
    const InstalledPlugin plugin = registry::get_plugin(*reg, "my-tool");
    EXPECT_EQ(plugin.manifest.version, saved ? "2.0.0" : "1.0.0");
    EXPECT_EQ(plugin.enabled, !saved);
    EXPECT_EQ(plugin.entry_sha256, sha256_hex(saved ? kWasmModule + "v2" : kWasmModule));
    EXPECT_EQ(count_leftovers(root), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, Crash,
                         testing::Values("staged", "copying", "copied", "moved-aside", "swapped",
                                         "saved", "installed"));

class UninstallCrash : public Crash {};

TEST_P(UninstallCrash, UninstallKilledAtEachStepLeavesNoPartOfThePlugin) {
    const std::string step = GetParam();
    ASSERT_EQ(run_probe_until({root.string(), "uninstall", "my-tool", step}), step);
    const auto reg = reopen();
    EXPECT_FALSE(fs::exists(root / "my-tool"));
    EXPECT_TRUE(registry::scan_packages(*reg).empty());
    // Before the save the old entry stays, never listed without its folder.
    EXPECT_EQ(registry::load_registry(*reg).plugins.count("my-tool"),
              step == "moved-aside" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, UninstallCrash, testing::Values("moved-aside", "saved", "removed"));

}  // namespace
