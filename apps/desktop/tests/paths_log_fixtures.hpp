/*
 * Gives the tests a controlled environment, small file helpers and a way to run the probe as a
 * separate process. ScopedEnv changes this process and undoes it on scope exit, while run_probe
 * leaves this process alone and builds a separate environment for the child. It waits for the
 * child to end and returns its exit status and both output streams as a ProbeRun.
 */
#pragma once

// Temporary folders, per-test environment changes and a runner for the
// start-up probe, for the data-folder and logging tests.

#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace paths_log_test {

namespace fs = std::filesystem;

using TempDir = sorvanel::test_support::ScratchFolder;

// Sets or unsets variables for the life of the object and puts the old
// values back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name);
            // Copies the old text before apply() runs, since setenv may make the pointer from
            // getenv invalid.
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    ~ScopedEnv() {
        // Undoing in reverse order matters when a name is listed twice. If A is 1 and the changes
        // set 2 and then 3, the saved values are 1 and 2, and going backwards ends at 1.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) apply(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A status of -1 means that the program could not be started or did not exit normally, for example
// because a signal ended it.
struct ProbeRun {
    int status = -1;
    std::string out;
    std::string err;
    // The value of a "name=value" line on standard output.
    std::optional<std::string> value(std::string_view name) const {
        // The name has to start the line and be followed by "=", so asking for data_dir does not
        // match a local_data_dir line. The first match wins.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(std::string(name) + "=")) return line.substr(name.size() + 1);
        return std::nullopt;
    }
};

// Runs `exe` with the current environment less the data-folder and logging
// variables, plus `env`.
inline ProbeRun run_probe(const fs::path& exe, const std::map<std::string, std::string>& env,
                          const fs::path& scratch) {
    static const char* const kCleared[] = {"APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME",
                                           "SORVANEL_LOG", "NO_COLOR"};
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // Inherited entries that env replaces are dropped too, so a name is not passed twice with
        // two values.
        bool cleared = env.count(name) > 0;
        for (const char* c : kCleared) cleared = cleared || name == c;
        if (!cleared) entries.push_back(entry);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of entries, so entries must not change from here until
    // the spawn.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const fs::path out_file = scratch / "probe.out";
    const fs::path err_file = scratch / "probe.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files, not pipes, so the child cannot block on a full pipe while the parent
    // sits in waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::string program = exe.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ProbeRun run;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    return run;
}

// A copy of the probe program in `folder`.
inline fs::path copy_probe(const fs::path& folder) {
    const fs::path copy = folder / "sorvanel";
    fs::copy_file(SORVANEL_PATHS_PROBE, copy, fs::copy_options::overwrite_existing);
    return copy;
}

}  // namespace paths_log_test
