#pragma once

// Runs a journey through the real program's window: the window-journey
// program (the program itself plus the shell's test hooks) on a fresh data
// folder of its own, the journey's script file and the shared driver
// (tests/journeys), and a report to read back. Snapshots of every step are
// kept below the build's test-artefacts folder, one folder per journey, and
// the program's output lands there as journey.log. A journey that needs
// files chosen in a dialog, or a model hub, gets the answers and a stand-in
// hub from the test. A new journey is one
// script in tests/journeys and one test that prepares the folder, runs it and
// checks what it left behind.

#include "app/paths.hpp"
#include "command_harness.hpp"
#include "fake_hub.hpp"
#include "package_fixture.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/storage/database.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/process_tree.hpp"
#include "sorvanel/test_support/scoped_env.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvanel::desktop::testing {

// What the journey program reported: one line per step and the end.
struct JourneyReport {
    std::vector<core::json::Json> lines;
    int exit_status = -1;

    core::json::Json end() const {
        return lines.empty() || !lines.back().contains("end") ? core::json::Json() : lines.back();
    }
    bool passed() const { return end().value("end", "") == "passed"; }
    // The value step `name` returned; null when it never finished.
    core::json::Json value(const std::string& name) const {
        for (const auto& line : lines)
            if (line.value("step", "") == name) return line["value"];
        return core::json::Json();
    }
    std::string text() const {
        std::string out = "exit status " + std::to_string(exit_status) + "\n";
        for (const auto& line : lines) out += core::json::dump_compact(line) + "\n";
        return out;
    }
};

// Starts `program` with `args`, the test's environment plus `env` entries
// ("NAME=value"), no input, and its output into `log`; the caller reaps it.
inline pid_t start_logged(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::filesystem::path& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Polls `ready` every 10 ms for up to `limit`; true once it held.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

inline std::string describe(const std::vector<test_support::ProcessEntry>& processes) {
    std::string out;
    for (const auto& p : processes) out += std::to_string(p.pid) + " " + p.command + "\n";
    return out.empty() ? "(none)" : out;
}

inline bool any_runs(const std::vector<test_support::ProcessEntry>& processes,
                     const std::string& program) {
    for (const auto& p : processes)
        if (p.command.find(program) != std::string::npos) return true;
    return false;
}

// What SQLite's integrity check says of the database at `path`: "ok" when sound.
inline std::string integrity_check(const std::filesystem::path& path) {
    const auto store = storage::open(path);
    auto db = storage::lock(*store);
    storage::Statement check(db.connection(), "PRAGMA integrity_check");
    return check.step() ? check.text(0) : "no answer";
}

class WindowJourney {
public:
    // `name` names the script (tests/journeys/<name>.js) and the artefacts folder.
    explicit WindowJourney(std::string name) : m_name(std::move(name)) {
        const std::string root = (m_scratch / "user").string();
        test_support::ScopedEnv roaming("APPDATA", root);
        test_support::ScopedEnv local("LOCALAPPDATA", root);
        m_layout = paths::place_model_folders(paths::data_layout(paths::data_dir()),
                                              paths::local_data_dir());
        m_env = {"APPDATA=" + root, "LOCALAPPDATA=" + root};
    }

    // The folders the program will use; created by the program unless a test
    // prepares them first.
    const DataLayout& layout() const { return m_layout; }

    // The tiny model in the models folder under `id`, as the user's import.
    void install_tiny_model(const std::string& id) {
        paths::create_data_dirs(m_layout);
        testing::install_tiny_model(m_layout.models, id);
    }

    // What the journey's script reads as `journey.values`.
    void set_values(core::json::Json values) { m_values = std::move(values); }

    // The answers the program's dialogs give in place of a person, first to
    // last: a path, null for a cancelled dialog, true or false for a question.
    void answer_dialogs(core::json::Json answers) { m_dialogs = std::move(answers); }

    // The program's catalogue points at `hub`, which serves `file` as the
    // catalogue entry `id`: under the entry's own address, with the file's
    // size and digest standing for the pinned ones; `fault` is how the hub
    // sends it.
    void serve_catalog_entry(test_support::FakeHub& hub, const std::string& id,
                             const std::filesystem::path& file,
                             const test_support::HubFault& fault = {}) {
        const auto entry = models::catalog::find_catalog_entry(id);
        ASSERT_TRUE(entry && entry->download_url) << "no catalogue entry " << id;
        const std::string path = entry->download_url->substr(models::catalog::hub_base().size());
        hub.serve_file(path, file);
        if (fault.kind != test_support::HubFault::Kind::None) hub.fault(path, fault);
        m_env.push_back("SORVANEL_JOURNEY_HUB_BASE=" + hub.url(""));
        m_env.push_back("SORVANEL_JOURNEY_HUB_CA=" + hub.ca_file().string());
        m_env.push_back("SORVANEL_JOURNEY_HUB_ENTRY=" + id + " " +
                        std::to_string(std::filesystem::file_size(file)) + " " +
                        models::download::sha256_file(file));
    }

    // Adds "NAME=value" to the program's environment, after the harness's own.
    void add_env(std::string entry) { m_extra_env.push_back(std::move(entry)); }

    // A script the page runs before the driver, such as a checker's library.
    void add_script(const std::filesystem::path& file) {
        m_before_scripts.push_back(file.string());
    }

    // The window's size from the first step on.
    void set_window_size(int width, int height) {
        add_env("SORVANEL_JOURNEY_WINDOW=" + std::to_string(width) + "x" + std::to_string(height));
    }

    // Runs the journey to its end (or `limit`) and answers its report; the
    // report's path, snapshots and log are printed for the test's output.
    JourneyReport run(std::chrono::seconds limit = std::chrono::seconds(240)) {
        return run(m_name, limit);
    }

    // The same for another script on the same data folder (a second start).
    JourneyReport run(const std::string& script,
                      std::chrono::seconds limit = std::chrono::seconds(240)) {
        const pid_t pid = start(script, limit);
        const int status = wait(pid, limit + std::chrono::seconds(60));
        JourneyReport out = report(script);
        out.exit_status = status;
        std::printf("journey %s: snapshots and log in %s\n", script.c_str(),
                    artefacts(script).string().c_str());
        return out;
    }

    // Starts the program on `script` and leaves it running, for a test that
    // ends it itself; `wait` reaps it.
    pid_t start(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(240)) {
        const auto folder = artefacts(script);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::string journeys = SORVANEL_JOURNEYS_DIR;
        std::string scripts;
        for (const auto& before : m_before_scripts) scripts += before + ":";
        scripts += journeys + "/driver.js:" + journeys + "/" + script + ".js";
        std::vector<std::string> env = m_env;
        env.push_back("SORVANEL_JOURNEY_SCRIPTS=" + scripts);
        env.push_back("SORVANEL_JOURNEY_ARTEFACTS=" + folder.string());
        env.push_back("SORVANEL_JOURNEY_REPORT=" + (folder / "report.jsonl").string());
        env.push_back("SORVANEL_JOURNEY_TIMEOUT=" + std::to_string(limit.count()));
        env.push_back("SORVANEL_LLAMA_SERVER=" + test_support::llama_server().string());
        env.push_back("SORVANEL_JOURNEY_VALUES=" + core::json::dump_compact(m_values));
        env.push_back("SORVANEL_JOURNEY_DIALOGS=" + core::json::dump_compact(m_dialogs));
        env.insert(env.end(), m_extra_env.begin(), m_extra_env.end());
        return start_logged(SORVANEL_WINDOW_JOURNEY, {}, env, folder / "journey.log");
    }

    // What the run of `script` has reported so far, line by line.
    JourneyReport report(const std::string& script) const {
        JourneyReport out;
        std::ifstream in(artefacts(script) / "report.jsonl");
        // A last line without its line break is still being written.
        for (std::string line; std::getline(in, line) && !in.eof();)
            if (!line.empty()) out.lines.push_back(core::json::Json::parse(line));
        return out;
    }

    // Waits until the run of `script` has reported `step`; false when it
    // ended or two minutes passed first.
    bool wait_for_step(const std::string& script, const std::string& step) const {
        bool ended = false;
        const bool reached = wait_until(
            [&] {
                for (const auto& line : report(script).lines) {
                    if (line.value("step", "") == step) return true;
                    ended = ended || line.contains("end");
                }
                return ended;
            },
            std::chrono::seconds(120));
        return reached && !ended;
    }

    // Waits for a started program to end; its exit status, or -1 when it had
    // to be killed after `limit`.
    static int wait(pid_t pid, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

private:
    std::filesystem::path artefacts(const std::string& script) const {
        return std::filesystem::path(SORVANEL_TEST_ARTEFACTS) / script;
    }

    std::string m_name;
    test_support::ScratchFolder m_scratch{"journey"};
    DataLayout m_layout;
    std::vector<std::string> m_env;
    core::json::Json m_values = core::json::Json::object();
    core::json::Json m_dialogs = core::json::Json::array();
    std::vector<std::string> m_extra_env;
    std::vector<std::string> m_before_scripts;
};

// The echo test plug-in as a package folder: its manifest, with one
// capability "echo" and a permission to grant, and its compiled module, which
// answers "echo: " and the input.
inline std::filesystem::path write_echo_plugin(const std::filesystem::path& folder,
                                               const std::string& id) {
    const core::json::Json manifest = {
        {"id", id},
        {"name", "Echo"},
        {"version", "1.0.0"},
        {"host_api", "0.2"},
        {"kind", "wasm"},
        {"entrypoint", "plugin.wasm"},
        {"permissions", core::json::Json::array({"storage_local"})},
        {"capabilities", core::json::Json::array({{{"id", "echo"}, {"title", "Echo"}}})},
    };
    plugins::fixture::write_file(folder / "sorvanel-plugin.json",
                                 core::json::dump_compact(manifest));
    std::filesystem::copy_file(std::filesystem::path(SORVANEL_TEST_PLUGINS_DIR) / "reply_echo.wasm",
                               folder / "plugin.wasm");
    return folder;
}

// Why a journey cannot run here, or nothing when it can.
inline std::optional<std::string> journey_unavailable(bool needs_server) {
    if (!std::getenv("DISPLAY")) return "no display: the journeys need a display server (Xvfb)";
    if (needs_server && !std::filesystem::exists(test_support::llama_server()))
        return "the real llama-server was not built (./dev setup builds it): " +
               test_support::llama_server().string();
    return std::nullopt;
}

}  // namespace sorvanel::desktop::testing
