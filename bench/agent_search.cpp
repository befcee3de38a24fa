// The file agent searches every granted folder for a question, opening each
// file through the path jail (a look below the grant root, an open and a
// check of what was opened, where a plain search opens once). This measures
// that price with the limits a user's question runs with: a walk over a tree
// under the file limit against `grep -rl` over the same tree, in interleaved
// pairs, and then what the file limit costs on a tree over it: the share of
// grep's matches the walk still finds.

#include "timing.hpp"

#include "sorvanel/agent/ask.hpp"
#include "sorvanel/agent/jail.hpp"
#include "sorvanel/agent/search.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace search = sorvanel::agent::search;

constexpr int kFilesPerFolder = 1000;
constexpr int kFoldersUnderLimit = 30;  // 30,000 files: under the 40,000 a question may examine
constexpr int kFoldersOverLimit = 50;   // 50,000 files: over it
constexpr int kPairs = 7;
constexpr const char* kTerm = "needle_in_haystack";

void write_file(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

// One file in `stride` holds the term.
void make_tree(const fs::path& root, int folders, int stride) {
    for (int f = 0; f < folders; ++f) {
        const fs::path folder = root / ("folder" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            std::string text;
            for (int line = 0; line < 6; ++line)
                text += "line " + std::to_string(line) + " of file " + std::to_string(i) +
                        " with some ordinary words in it\n";
            if (i % stride == 7) text += std::string("here is the ") + kTerm + "\n";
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

// The limits a question in the window runs with on a machine with more than
// a small amount of memory, taken from the ask itself.
search::SearchLimits user_limits() {
    return sorvanel::agent::ask::ask_limits(sorvanel::agent::ask::IncludeNoisy::No, std::nullopt);
}

fs::path scratch_tree(int folders, int stride) {
    std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    fs::path root = fs::canonical(pattern);
    make_tree(root, folders, stride);
    return root;
}

search::SearchOutcome walk(const fs::path& root) {
    sorvanel::agent::jail::Jail jail;
    jail.replace_grants({{"bench", root.string(), "bench", true, 0, true}});
    search::SearchQuery query;
    query.content = kTerm;
    query.case_sensitive = true;  // as grep without -i
    return search::walk(jail, jail.generation(), query, user_limits(), {});
}

}  // namespace

int main() {
    namespace bench = sorvanel::bench;
    int status = 0;
    const std::uint64_t limit = user_limits().max_entries;
    if (std::uint64_t{kFoldersUnderLimit} * kFilesPerFolder >= limit ||
        std::uint64_t{kFoldersOverLimit} * kFilesPerFolder <= limit) {
        std::printf("failed: the trees no longer lie under and over the %llu-entry limit\n",
                    static_cast<unsigned long long>(limit));
        return 1;
    }

    // 150 matching files: fewer than the 200 hits a question collects.
    const fs::path under = scratch_tree(kFoldersUnderLimit, 200);
    if (under.empty()) {
        std::perror("mkdtemp");
        return 1;
    }
    search::SearchOutcome outcome;
    long grep_files = 0;
    const auto pairs = bench::interleaved_pairs(
        kPairs, [&] { outcome = walk(under); }, [&] { grep_files = run_grep(under); });
    if (grep_files < 0) {
        std::printf("failed: grep did not run; no reference\n");
        status = 1;
    } else if (static_cast<long>(outcome.hits.size()) != grep_files ||
               outcome.stopped_because != search::SearchStopReason::Finished) {
        std::printf("failed: results differ: %zu hits (%s) against %ld files from grep\n",
                    outcome.hits.size(),
                    std::string(search::stop_reason_text(outcome.stopped_because)).c_str(),
                    grep_files);
        status = 1;
    } else {
        std::printf("tree under the limit: %d files, %zu matching, %llu bytes read\n",
                    kFoldersUnderLimit * kFilesPerFolder, outcome.hits.size(),
                    static_cast<unsigned long long>(outcome.bytes_read));
        bench::print_spread("agent search (user limits)", pairs.ours);
        bench::print_spread("grep -rl", pairs.theirs);
        std::printf(
            "ratio agent-search/grep -rl, %dk files under the limit: %.2f (goal: at most "
            "1.5; pairs %.2f\u2013%.2f)\n",
            kFoldersUnderLimit, pairs.ratio.median, pairs.ratio.low, pairs.ratio.high);
    }
    fs::remove_all(under);

    // Over the limit, the walk stops where a question stops: what it misses
    // is the limit's doing, not the search's.
    // 150 matching files, so the file limit and not the hit limit ends it.
    const fs::path over = scratch_tree(kFoldersOverLimit, 400);
    if (over.empty()) return 1;
    const auto limited = walk(over);
    const long all = run_grep(over);
    if (all > 0) {
        std::printf(
            "tree over the limit: %d files; the walk examined %llu, stopped with %s and "
            "found %zu of the %ld matching files\n",
            kFoldersOverLimit * kFilesPerFolder,
            static_cast<unsigned long long>(limited.files_examined),
            std::string(search::stop_reason_text(limited.stopped_because)).c_str(),
            limited.hits.size(), all);
        std::printf("ratio matches-found/matching, %dk files over the %lluk file limit: %.2f\n",
                    kFoldersOverLimit, static_cast<unsigned long long>(limit / 1000),
                    static_cast<double>(limited.hits.size()) / static_cast<double>(all));
    }
    fs::remove_all(over);
    return status;
}
