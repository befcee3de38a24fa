// The file agent searches every granted folder for a question, opening each
// file through the path jail (two lookups below the grant root and a check
// of what was opened, where a plain search opens once). This measures that
// price: a walk over a tree of 100,000 small text files against
// `grep -rl` over the same tree, in the same run, and prints the ratio.

#include "timing.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sorvanel/agent/jail.hpp"
#include "sorvanel/agent/search.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace search = sorvanel::agent::search;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 1000;
constexpr int kRuns = 3;
constexpr const char* kTerm = "needle_in_haystack";

void write_file(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// One file in a hundred holds the term.
void make_tree(const fs::path& root) {
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = root / ("folder" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            std::string text;
            for (int line = 0; line < 6; ++line)
                text += "line " + std::to_string(line) + " of file " + std::to_string(i) +
                        " with some ordinary words in it\n";
            if (i % 100 == 7) text += std::string("here is the ") + kTerm + "\n";
            write_file(folder / ("file" + std::to_string(i) + ".txt"), text);
        }
    }
}

// The number of files `grep -rl` names, or -1 when it did not run.
long run_grep(const fs::path& root) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = root.string();
    std::string term = kTerm;
    char program[] = "grep";
    char flags[] = "-rl";
    char* argv[] = {program, flags, term.data(), path.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    long lines = 0;
    if (rc == 0) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) lines = -1;
    }
    ::close(out[0]);
    return rc == 0 ? lines : -1;
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = fs::canonical(pattern);
    make_tree(root);

    sorvanel::agent::jail::Jail jail;
    jail.replace_grants({{"bench", root.string(), "bench", true, 0, true}});
    search::SearchQuery query;
    query.content = kTerm;
    query.case_sensitive = true;  // as grep without -i
    search::SearchLimits limits;
    limits.max_depth = 64;
    limits.max_entries = 500'000;
    limits.max_file_bytes = 268'435'456;
    limits.max_total_bytes = 4'294'967'296;
    limits.max_results = 2000;
    limits.time_budget_ms = 300'000;
    limits.context_chars = 24'000;

    search::SearchOutcome outcome;
    long grep_files = 0;
    const double ours_ms = sorvanel::bench::best_of_ms(
        kRuns, [&] { outcome = search::walk(jail, jail.generation(), query, limits, {}); });
    const double grep_ms = sorvanel::bench::best_of_ms(kRuns, [&] { grep_files = run_grep(root); });
    int status = 0;
    if (grep_files < 0) {
        std::printf("grep did not run; no reference\n");
        status = 1;
    } else if (static_cast<long>(outcome.hits.size()) != grep_files ||
               outcome.stopped_because != search::SearchStopReason::Finished) {
        std::printf(
            "results differ: %zu hits (%s) against %ld files from grep\n", outcome.hits.size(),
            std::string(search::stop_reason_text(outcome.stopped_because)).c_str(), grep_files);
        status = 1;
    } else {
        std::printf("tree: %d files, %zu matching, %llu bytes read\n", kFolders * kFilesPerFolder,
                    outcome.hits.size(), static_cast<unsigned long long>(outcome.bytes_read));
        std::printf("agent search: %.1f ms, grep -rl: %.1f ms\n", ours_ms, grep_ms);
        std::printf("ratio agent-search/grep: %.2f\n", ours_ms / grep_ms);
    }
    fs::remove_all(root);
    return status;
}
