/*
 * Checks how long thread names are shortened for the operating system, and that start_thread
 * applies the short name and logs an exception that escapes the thread's function.
 */
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <pthread.h>

namespace sorvanel::platform {
namespace {

TEST(ThreadNames, AreCutToFifteenBytesOnACharacterBoundary) {
    struct Case {
        std::string name;
        std::string kept;
    };
    const Case cases[] = {
        {"sorvanel-spawn", "sorvanel-spawn"},
        {"sorvanel-download-reader", "sorvanel-downlo"},
        // "ü" is two bytes at 14 and 15: the whole character goes.
        {"sorvanel-downlü-x", "sorvanel-downl"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.name), c.kept) << c.name;
}

TEST(ThreadNames, AStartedThreadCarriesItsNameAndWhatEscapesIsLogged) {
    core::log::Capture log;
    std::string seen;
    start_thread("sorvanel-naming-test", [&] {
        // Linux stores 16 bytes including the final zero, hence the limit of 15.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
        throw std::runtime_error("gone wrong");
    }).join();
    // seen is written by the other thread and read only after the join. The system gets the cut
    // name, while the log keeps the full one.
    EXPECT_EQ(seen, "sorvanel-naming");
    const auto logged = log.find("a thread ended with an error");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].fields[0].value, "sorvanel-naming-test");
    EXPECT_EQ(logged[0].fields[1].value, "gone wrong");
}

}  // namespace
}  // namespace sorvanel::platform
