// Conversation search over 100,000 messages in 1,000 conversations, with the
// trigram index against the same search reading every message (what the
// program did before the index), on the same database in the same run, in
// interleaved pairs. A rare word shows what the index saves; a word found in
// every message shows that the common case did not get slower. Both answers
// must be equal, or the figure means nothing.

#include "sorvanel/storage/search.hpp"
#include "sorvanel/storage/storage.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace storage = sorvanel::storage;

// Message i goes to conversation i / 100 at seq i % 100 + 1, so each conversation gets 100
// messages. Every 997th message holds the rare word: i = 0, 997, up to 99700, which is 101
// messages in 101 different conversations. The text has "Budget" with a capital while the search
// asks for "budget", so the match has to ignore case.
constexpr const char* kFill = R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)
INSERT INTO conversations (id, title, model_id, created_at, updated_at)
SELECT printf('conversation-%04d', i), printf('Conversation %d about everyday things', i), NULL,
       1700000000 + i, 1700000000 + i
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO messages (id, conversation_id, seq, role, content, error_code, created_at)
SELECT printf('message-%06d', i), printf('conversation-%04d', i / 100), i % 100 + 1,
       CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
       printf('Message %d: we talked about the weather in Köln, the train times, a recipe for ' ||
              'Spätzle and %s, then about what to pack for the trip and when to leave so that ' ||
              'nobody misses the connection at the station.', i,
              CASE WHEN i % 997 = 0 THEN 'the household Budget' ELSE 'other small matters' END),
       NULL, 1700000000 + i
  FROM n;
)sql";

// Milliseconds; low and high are the fastest and slowest run.
struct Sample {
    double median;
    double low;
    double high;
};

// Takes a copy, so sorting leaves the caller's order alone. Nine times give index 4, the true
// middle; an even count would give the upper of the two middle values. The list must not be empty.
Sample summary(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.front(), times.back()};
}

double time_ms(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Returns false when the two plans disagree.
bool compare(storage::Storage& db, const char* label, const char* word) {
    // Odd, so that the median is a time actually measured.
    constexpr int kPairs = 9;
    std::vector<double> indexed;
    std::vector<double> scanned;
    std::vector<storage::SearchHit> with_index;
    std::vector<storage::SearchHit> without_index;
    for (int i = 0; i < kPairs; ++i) {
        indexed.push_back(time_ms([&] {
            with_index =
                storage::search_conversations(db, word, std::nullopt, storage::SearchPlan::Best);
        }));
        scanned.push_back(time_ms([&] {
            without_index =
                storage::search_conversations(db, word, std::nullopt, storage::SearchPlan::Scan);
        }));
    }
    const Sample a = summary(indexed);
    const Sample b = summary(scanned);
    std::printf(
        "%s word \"%s\": %zu conversations; indexed %.2f ms (%.2f-%.2f), "
        "scan %.2f ms (%.2f-%.2f)\n",
        label, word, with_index.size(), a.median, a.low, a.high, b.median, b.low, b.high);
    // Only printed: a missed goal does not change the result, which depends on the answers alone.
    std::printf(
        "ratio conversation search %s word indexed/scan: %.3f (goal: indexed <= 20 ms, "
        "here %.2f ms)\n",
        label, a.median / b.median, a.median);
    // Each round overwrites the answers, so this compares those of the last pair, order included.
    // Two empty answers would be equal too, yet prove nothing about the search.
    if (with_index != without_index || with_index.empty()) {
        std::fprintf(stderr, "the %s word's answers differ or are empty\n", label);
        return false;
    }
    return true;
}

}  // namespace

int main() {
    // mkdtemp replaces the X's in place, so this string holds the real folder name afterwards.
    std::string folder_pattern =
        (std::filesystem::temp_directory_path() / "sorvanel-bench-search-XXXXXX").string();
    if (mkdtemp(folder_pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folder_pattern;
    int status = 0;
    {
        // The inner scope ends the database's use before its folder is deleted.
        const auto db = storage::open(folder / "sorvanel.db");
        {
            // This block releases the lock before the searches start on the same storage.
            auto locked = storage::lock(*db);
            // One transaction around both inserts, so they are committed together.
            locked->execute_batch(std::string("BEGIN;") + kFill + "COMMIT;");
        }
        // A failure on the rare word skips the common one.
        if (!compare(*db, "rare", "budget") || !compare(*db, "common", "weather")) status = 1;
    }
    // With an error code, a failed removal does not throw and leaves the status as it is.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return status;
}
