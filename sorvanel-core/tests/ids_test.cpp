/*
 * Checks the shape and uniqueness of generated ids, with two threads drawing request ids at once,
 * and that the clock gives a time in whole seconds past a fixed recent point.
 */
#include "sorvanel/core/ids.hpp"

#include "sorvanel/core/clock.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace ids = sorvanel::core::ids;

TEST(Ids, UuidIsVersionFourLowerCase) {
    // The fixed 4 is the UUID version digit, and [89ab] leaves the top two bits of its group as
    // binary 10, the variant.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const auto id = ids::uuid_v4();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, RequestIdsNeverCollideEvenInOneClockTick) {
    std::vector<std::string> a, b;
    std::thread t([&] {
        for (int i = 0; i < 5000; ++i) b.push_back(ids::request_id());
    });
    for (int i = 0; i < 5000; ++i) a.push_back(ids::request_id());
    // The spawned thread alone writes b, so b may be read only after this join.
    t.join();
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 10000u);
    for (const auto& id : a) ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(ids::prefixed_id("doc-").rfind("doc-", 0), 0u);
}

TEST(Clock, UnixNowIsPlausible) { EXPECT_GT(sorvanel::core::unix_now(), 1'700'000'000); }
