// Search reads every stored message with LIKE and builds an excerpt for each
// hit; this measures it over 100,000 messages in 1,000 conversations against
// a plain count of the same table, both on the same database in the same run.

#include "timing.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sorvanel/storage/search.hpp"
#include "sorvanel/storage/storage.hpp"

namespace {

namespace storage = sorvanel::storage;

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

}  // namespace

int main() {
    std::string folder_pattern =
        (std::filesystem::temp_directory_path() / "sorvanel-bench-search-XXXXXX").string();
    if (mkdtemp(folder_pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folder_pattern;
    int status = 0;
    {
        const auto db = storage::open(folder / "sorvanel.db");
        {
            auto locked = storage::lock(*db);
            locked->execute_batch(std::string("BEGIN;") + kFill + "COMMIT;");
        }

        std::size_t hits = 0;
        std::int64_t rows = 0;
        const double search = sorvanel::bench::best_of_ms(
            5, [&] { hits = storage::search_conversations(*db, "budget", std::nullopt).size(); });
        const double count = sorvanel::bench::best_of_ms(5, [&] {
            auto locked = storage::lock(*db);
            storage::Statement statement(locked.connection(), "SELECT count(*) FROM messages");
            statement.step();
            rows = statement.integer(0);
        });
        if (rows != 100'000 || hits == 0) {
            std::fprintf(stderr, "unexpected data: %lld rows, %zu hits\n",
                         static_cast<long long>(rows), hits);
            status = 1;
        }
        std::printf("messages: %lld, conversations found: %zu\n", static_cast<long long>(rows),
                    hits);
        std::printf("search: %.2f ms, count(*): %.2f ms\n", search, count);
        std::printf("ratio search/count: %.2f\n", search / count);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return status;
}
