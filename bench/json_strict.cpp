// The strict reader does more than a plain parse (duplicate-key sets, UTF-8
// and position bookkeeping); this measures what that costs on a 10 MB
// document, against nlohmann's own parser on the same bytes in interleaved
// pairs.

#include "timing.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/units.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

std::string make_document(std::size_t target_bytes) {
    std::string out = "[";
    for (std::size_t i = 0; out.size() < target_bytes; ++i) {
        if (i > 0) out.push_back(',');
        out += "{\"id\":\"" + std::to_string(i * 7919) +
               "-conversation\",\"title\":\"Zusammenfassung ü " + std::to_string(i) +
               "\",\"created_at\":" + std::to_string(1700000000 + i) +
               ",\"score\":0.95,\"tags\":[\"a\",\"b\",\"c\"],\"nested\":{\"ok\":true,\"n\":null}}";
    }
    out.push_back(']');
    return out;
}

}  // namespace

int main() {
    const std::string doc = make_document(10 * sorvanel::core::kMiB);
    namespace bench = sorvanel::bench;
    std::size_t sink = 0;
    const auto pairs = bench::interleaved_pairs(
        bench::kPairs, [&] { sink += sorvanel::core::json::parse_strict(doc).root().size(); },
        [&] { sink += nlohmann::json::parse(doc).size(); });
    std::printf("document: %zu bytes (%zu values read)\n", doc.size(), sink);
    bench::print_pairs("strict parse", "plain parse", pairs, bench::kPairs, "strict/plain");
    return 0;
}
